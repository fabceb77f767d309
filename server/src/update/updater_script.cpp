/*
 * Holds the fixed shell script that swaps the executable, and launches it through /bin/sh.
 * start_updater does not check the result of the swap: the script outlives the call and works on
 * its own once the awaited process has ended.
 */
#include "update/updater_script.h"

#include "runtime/child_process.h"

namespace wendrill {

std::string_view updater_script_text() {
  // HUP is ignored so that a closing terminal cannot stop the swap halfway, and restored before
  // exec because an ignored signal stays ignored in the new program. The temporary copy sits in
  // the target's folder so that mv is a rename within one filesystem: the target is the old file
  // or the whole new one.
  return R"(#!/bin/sh
# Wendrill updater: replaces the program once it has ended, then starts it again.
# $1 the new executable, $2 the executable to replace, $3 the process to wait for.
trap '' HUP
new=$1
target=$2
pid=$3
here=$(dirname -- "$0")
case $pid in
  ''|*[!0-9]*) exit 2 ;;
esac

tries=0
while kill -0 "$pid" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 120 ]; then
    rm -f -- "$new" "$0"
    rmdir -- "$here" 2>/dev/null
    exit 1
  fi
  sleep 1
done

dir=$(dirname -- "$target")
tries=0
while :; do
  tmp=$(mktemp "$dir/.wendrill-update.XXXXXX" 2>/dev/null) || tmp=
  if [ -n "$tmp" ] && cp -- "$new" "$tmp" && chmod 755 -- "$tmp" && mv -f -- "$tmp" "$target"; then
    break
  fi
  [ -n "$tmp" ] && rm -f -- "$tmp"
  tries=$((tries + 1))
  [ "$tries" -lt 30 ] || break
  sleep 1
done

rm -f -- "$new" "$0"
rmdir -- "$here" 2>/dev/null
trap - HUP
exec "$target" </dev/null
)";
}

wendrill_core::Result<void, std::string> start_updater(const std::filesystem::path& script,
                                                       const std::filesystem::path& new_exe,
                                                       const std::filesystem::path& target, pid_t pid) {
  // The order here sets $1 to $3 of the script, which exits with 2 unless the last is all digits.
  auto child = wendrill_core::spawn_program("/bin/sh",
                                            {script.string(), new_exe.string(), target.string(), std::to_string(pid)});
  if (!child) return wendrill_core::fail(std::move(child).error());
  child->detach();  // reaped in the background should it end while we still run
  return {};
}

}  // namespace wendrill
