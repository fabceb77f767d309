#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, and
# fetches the source of Dear ImGui that the build compiles.
# Idempotent and non-interactive: apt is skipped when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git dpkg-dev clang-format clang-tidy lld
  clang libfuzzer-14-dev libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  libboost1.81-dev libcurl4-openssl-dev libsqlite3-dev sqlite3 libssl-dev
  libspdlog-dev libfmt-dev nlohmann-json3-dev
  libglfw3-dev libfreetype-dev libstb-dev libgl-dev libgl1-mesa-dri
  libsystemd-dev dbus-daemon libsecret-1-dev gnome-keyring libsecret-tools
  fonts-roboto-unhinted fonts-dejavu-core fonts-droid-fallback fonts-noto-color-emoji
  ffmpeg xdg-utils zenity nginx-light nghttp2-server curl aria2 openssl time
  xvfb xauth x11-utils libx11-dev xdotool openbox libfribidi-dev python3 python3-websockets python3-pil util-linux
  e2fsprogs btrfs-progs
  # The server and its modules only: no system service, no system config; tests start
  # their own instance with a config of their own.
  apache2-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # nginx-light may start a system service; the tests run their own instances.
  if command -v systemctl >/dev/null 2>&1; then
    "${sudo_cmd[@]}" systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi

# Dear ImGui: Debian's own source package of the version Debian ships, which the
# build compiles with 32-bit characters (Debian's library has 16-bit ones, which
# lose every character beyond U+FFFF). It is kept in the clone, in the git-ignored
# .deps/, where CMake looks for it; the apt entry and index that fetch it live
# there too, so the system's sources stay as they are.
imgui_version=1.86+ds-1
imgui_dir="$(cd "$(dirname "$0")/.." && pwd)/.deps/imgui"
if [ "$(cat "$imgui_dir/source.version" 2>/dev/null)" = "$imgui_version" ] && [ -f "$imgui_dir/source/imgui.h" ]; then
  exit 0
fi
echo "setup: fetching the source of Dear ImGui $imgui_version"
rm -rf "$imgui_dir/apt"
mkdir -p "$imgui_dir/apt" "$imgui_dir/lists/partial" "$imgui_dir/cache"
# The source entries are the machine's own binary entries as deb-src, so a mirror, a proxy
# or a local archive that apt already uses serves the source too.
# One-line entries: "deb [options] URI suite components...".
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f"
done >"$imgui_dir/apt/machine.list"
# deb822 stanzas whose Types name deb, unless disabled: the same stanza as deb-src.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk '
    function flush() {
      if (n > 0 && deb && enabled) { for (i = 1; i <= n; i++) print lines[i]; print "" }
      n = 0; deb = 0; enabled = 1
    }
    BEGIN { n = 0; deb = 0; enabled = 1 }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
      lines[++n] = "Types: deb-src"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
    { lines[++n] = $0 }
    END { flush() }
  ' "$f"
done >"$imgui_dir/apt/machine.sources"
if ! grep -q . "$imgui_dir/apt/machine.list" "$imgui_dir/apt/machine.sources"; then
  echo "setup: the machine's apt sources name no deb entry to take the source of Dear ImGui from" >&2
  exit 1
fi
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$imgui_dir/apt"
  -o "Dir::State::Lists=$imgui_dir/lists" -o "Dir::Cache=$imgui_dir/cache")
# apt's download user cannot be expected to write into someone's clone.
if [ "$(id -u)" -eq 0 ]; then apt_options+=(-o APT::Sandbox::User=root); fi
work=$(mktemp -d "$imgui_dir/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/log"
# apt checks the index against Debian's archive key and the files against the index.
if ! { apt-get "${apt_options[@]}" update &&
  (cd "$work" && apt-get "${apt_options[@]}" source --download-only "imgui=$imgui_version") &&
  dpkg-source -x "$work/imgui_$imgui_version.dsc" "$work/source"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "setup: could not fetch the source of Dear ImGui $imgui_version" >&2
  exit 1
fi
rm -rf "$imgui_dir/source" "$imgui_dir/lists"
mv "$work/source" "$imgui_dir/source"
echo "$imgui_version" >"$imgui_dir/source.version"
