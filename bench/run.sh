#!/usr/bin/env bash
# Side-by-side download benchmark on loopback: this engine, aria2c and curl against nginx.
#   big:        a 1 GiB file over HTTP, unthrottled;
#   limited:    a 200 MiB file over HTTP, nginx limiting each connection to 5 MB/s;
#   tls-big:    the 1 GiB file over HTTPS (HTTP/2 offered), unthrottled;
#   tls-shaped: the 200 MiB file over HTTPS through throttle_proxy, which holds every
#               TCP connection to 5 MiB/s (HTTP/2 streams on one connection share it).
#   capped:     a 32 MiB file from nginx servers that allow each client 2 or 4 connections
#               (limit_conn, the rest answered 503) at 4 MB/s each, over HTTP and HTTPS, with
#               8, 16 and 32 ranges (aria2c opens at most 16): wall time of each tool once,
#               the engine again while curl holds one of the server's connections at the start,
#               and the 503 answers each got; curl's one connection is the floor to beat.
# 16 ranges each; every tool runs 3 times; the median of wall time, CPU time, peak RSS and
# voluntary context switches (/usr/bin/time %w) is reported with the ratios. Beside them, cp
# of the same file from the server's folder to the output folder: what a byte costs at the
# least on this disk.
# Usage: bench/run.sh [build-dir]   (default: build-bench, configured Release here)
# BENCH_CASES picks cases (default "big limited tls-big tls-shaped").
# BENCH_BASELINE=FILE: another engine_bench (e.g. a build of an earlier commit) measured in
#   the same rounds, as "baseline", to compare two versions under the same load.
# BENCH_PROFILE=DIR: after the measured runs of each case, one more engine run under
#   `perf record -e cpu-clock -g`, its report (by library and function) in DIR/CASE.txt.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${1:-$root/build-bench}"
runs=3
chunks=16

"$root/scripts/setup.sh"
cases="${BENCH_CASES:-big limited tls-big tls-shaped capped}"
if [ -n "${BENCH_SKIP_BIG:-}" ]; then cases="${cases//tls-big/}"; cases="${cases//big/}"; fi
for tool in /usr/sbin/nginx aria2c curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done

if [ ! -x "$build/bench/engine_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDRILL_TESTS=OFF -DWENDRILL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target engine_bench throttle_proxy >/dev/null
bench_bin="$build/bench/engine_bench"
proxy_bin="$build/bench/throttle_proxy"

work="$(mktemp -d "${TMPDIR:-/tmp}/wendrill-bench.XXXXXX")"
nginx_pid=""
proxy_pid=""
cleanup() {
  if [ -n "$proxy_pid" ]; then kill "$proxy_pid" 2>/dev/null || true; wait "$proxy_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers may run as another user
mkdir -p "$work/www" "$work/out" "$work/nginx" "$work/ca"
echo "bench: creating data in $work/www"
# Only the files the chosen cases fetch.
if [[ " $cases " == *" big "* || " $cases " == *" tls-big "* ]]; then
  head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
fi
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/www/limited.bin"
if [[ " $cases " == *" capped "* ]]; then head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/www/capped.bin"; fi

# A CA made for this run and a certificate for 127.0.0.1 signed by it.
ca="$work/ca/ca.pem"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca/ca.key" -out "$ca" \
  -days 2 -subj "/CN=Wendrill Bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca/server.key" \
  -out "$work/ca/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' \
  >"$work/ca/server.ext"
openssl x509 -req -in "$work/ca/server.csr" -CA "$ca" -CAkey "$work/ca/ca.key" -set_serial 1 -days 2 \
  -extfile "$work/ca/server.ext" -out "$work/ca/server.pem" 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
tls_port="$(free_port)"
proxy_port="$(free_port)"
declare -A cap_port
for cap in 2 4; do cap_port[http,$cap]="$(free_port)"; cap_port[https,$cap]="$(free_port)"; done
capped_servers=""
for cap in 2 4; do
  for proto in http https; do
    tls_lines=""
    ssl_flag=""
    if [ $proto = https ]; then
      tls_lines="ssl_certificate $work/ca/server.pem; ssl_certificate_key $work/ca/server.key;"
      ssl_flag=" ssl"
    fi
    capped_servers+="
  server {
    listen 127.0.0.1:${cap_port[$proto,$cap]}$ssl_flag;
    $tls_lines
    root $work/www;
    access_log $work/nginx/capped.log capped;
    limit_conn per_client $cap;
    limit_conn_status 503;
    limit_rate 4m;
  }"
  done
done
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  log_format capped '\$status';
  limit_conn_zone \$binary_remote_addr zone=per_client:1m;
  $capped_servers
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /limited/ { alias $work/www/; limit_rate 5m; }
  }
  server {
    listen 127.0.0.1:$tls_port ssl http2;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    root $work/www;
  }
}
CONF
/usr/sbin/nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/limited.bin" -r 0-0 &&
    curl -sf --cacert "$ca" -o /dev/null "https://127.0.0.1:$tls_port/limited.bin" -r 0-0 && break
  sleep 0.05
done
"$proxy_bin" --listen "$proxy_port" --target "$tls_port" --rate 5242880 >"$work/proxy.txt" &
proxy_pid=$!
for _ in $(seq 100); do
  curl -sf --cacert "$ca" -o /dev/null "https://127.0.0.1:$proxy_port/limited.bin" -r 0-0 && break
  sleep 0.05
done

# Runs one command with /usr/bin/time and prints "wall cpu rss_kib voluntary_switches".
measure() {
  local tf="$work/time.txt"
  rm -f "$work/out/"*
  /usr/bin/time -f "%e %U %S %M %w" -o "$tf" "$@" >/dev/null 2>"$work/stderr.txt" || {
    echo "bench: command failed: $*" >&2; cat "$work/stderr.txt" >&2; return 1; }
  awk '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, $5 }' "$tf"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

tools=(engine aria2c curl cp)
baseline_bin="${BENCH_BASELINE:-}"
if [ -n "$baseline_bin" ]; then tools=(engine baseline aria2c curl cp); fi
profile_dir="${BENCH_PROFILE:-}"
if [ -n "$profile_dir" ]; then
  command -v perf >/dev/null 2>&1 || { echo "bench: perf is missing (Debian's linux-perf)"; exit 1; }
  mkdir -p "$profile_dir"
fi

declare -A wall cpu rss vcs
run_case() {
  local name="$1" url="$2" file="$3"
  local tool tls_engine=() tls_aria=() tls_curl=()
  if [[ "$url" == https:* ]]; then
    tls_engine=(--ca "$ca"); tls_aria=(--ca-certificate="$ca"); tls_curl=(--cacert "$ca")
  fi
  for tool in "${tools[@]}"; do
    local walls=() cpus=() rsss=() vcss=()
    for _ in $(seq $runs); do
      local line
      case $tool in
        engine) line="$(measure "$bench_bin" --chunks $chunks --out "$work/out" "${tls_engine[@]}" "$url")" ;;
        baseline) line="$(measure "$baseline_bin" --chunks $chunks --out "$work/out" "${tls_engine[@]}" "$url")" ;;
        aria2c) line="$(measure aria2c -x16 -s16 -k1M --file-allocation=none --allow-overwrite=true \
                          --console-log-level=error --summary-interval=0 "${tls_aria[@]}" -d "$work/out" -o "$file" "$url")" ;;
        curl) line="$(measure curl -sf "${tls_curl[@]}" -o "$work/out/$file" "$url")" ;;
        cp) line="$(measure cp "$work/www/$file" "$work/out/$file")" ;;
      esac
      read -r w c r v <<<"$line"
      walls+=("$w"); cpus+=("$c"); rsss+=("$r"); vcss+=("$v")
    done
    wall[$name,$tool]="$(printf '%s\n' "${walls[@]}" | median)"
    cpu[$name,$tool]="$(printf '%s\n' "${cpus[@]}" | median)"
    rss[$name,$tool]="$(printf '%s\n' "${rsss[@]}" | median)"
    vcs[$name,$tool]="$(printf '%s\n' "${vcss[@]}" | median)"
  done
  if [ -n "$profile_dir" ]; then
    rm -f "$work/out/"*
    perf record -q -e cpu-clock -g -o "$profile_dir/$name.perf.data" \
      "$bench_bin" --chunks $chunks --out "$work/out" "${tls_engine[@]}" "$url" >/dev/null 2>&1
    perf report -i "$profile_dir/$name.perf.data" --stdio --no-children --sort dso,sym 2>/dev/null |
      awk 'NF > 0 && n++ < 400' >"$profile_dir/$name.txt"
  fi
}

has_case() { [[ " $cases " == *" $1 "* ]]; }
has_case big && run_case big "http://127.0.0.1:$port/big.bin" big.bin
has_case limited && run_case limited "http://127.0.0.1:$port/limited/limited.bin" limited.bin
has_case tls-big && run_case tls-big "https://127.0.0.1:$tls_port/big.bin" big.bin
has_case tls-shaped && run_case tls-shaped "https://127.0.0.1:$proxy_port/limited.bin" limited.bin

# Each tool once per cap, protocol and range count against the capped servers; prints a
# table of wall times and of the 503 answers each run got. "held" is the engine again while
# another client (curl, 4 MiB: about a second at the server's rate) holds one of the
# server's connections as the run starts: refusals then come while the server counts a
# connection that is not the job's, and the job's cap must find its way back up.
run_capped() {
  local cap proto ranges tool line w url tls_engine tls_aria tls_curl refused conns held_pid
  local capped_tools=(engine aria2c)
  if [ -n "$baseline_bin" ]; then capped_tools=(engine baseline aria2c); fi
  printf '\ncapped (32 MiB, 4 MB/s per connection, limit_conn answering 503)\n'
  printf '%-6s %-6s %-7s' cap proto ranges
  for tool in "${capped_tools[@]}"; do printf ' %10s' "${tool}_s"; done
  printf ' %10s' curl_s
  for tool in "${capped_tools[@]}"; do printf ' %12s' "${tool}_503"; done
  printf ' %10s' held_s
  if [ -n "$baseline_bin" ]; then printf ' %10s' held_base_s; fi
  printf '\n'
  for cap in 2 4; do
    for proto in http https; do
      url="$proto://127.0.0.1:${cap_port[$proto,$cap]}/capped.bin"
      tls_engine=(); tls_aria=(); tls_curl=()
      if [ $proto = https ]; then tls_engine=(--ca "$ca"); tls_aria=(--ca-certificate="$ca"); tls_curl=(--cacert "$ca"); fi
      : >"$work/nginx/capped.log"
      line="$(measure curl -sf "${tls_curl[@]}" -o "$work/out/capped.bin" "$url")" || line="fail"
      local curl_s="${line%% *}"
      for ranges in 8 16 32; do
        declare -A took=() got=()
        local held_tools=(engine)
        if [ -n "$baseline_bin" ]; then held_tools=(engine baseline); fi
        for tool in "${capped_tools[@]}" "${held_tools[@]/%/-held}"; do
          : >"$work/nginx/capped.log"
          conns=$((ranges < 16 ? ranges : 16))
          held_pid=""
          if [[ $tool == *-held ]]; then
            curl -sf "${tls_curl[@]}" -r 0-4194303 -o /dev/null "$url" &
            held_pid=$!
            sleep 0.1
          fi
          case $tool in
            engine | engine-held) line="$(measure "$bench_bin" --chunks $ranges --out "$work/out" "${tls_engine[@]}" "$url")" || line="fail" ;;
            baseline | baseline-held) line="$(measure "$baseline_bin" --chunks $ranges --out "$work/out" "${tls_engine[@]}" "$url")" || line="fail" ;;
            aria2c) line="$(measure aria2c -x$conns -s$ranges -k1M --file-allocation=none --allow-overwrite=true \
                              --console-log-level=error --summary-interval=0 "${tls_aria[@]}" -d "$work/out" -o capped.bin \
                              "$url")" || line="fail" ;;
          esac
          if [ -n "$held_pid" ]; then wait "$held_pid" || true; fi
          w="${line%% *}"
          if [ "$w" != fail ] && ! cmp -s "$work/out/capped.bin" "$work/www/capped.bin"; then w="corrupt"; fi
          took[$tool]="$w"
          # nginx writes a request's line when it ends; the run has ended.
          sleep 0.2
          refused="$(grep -c '^503$' "$work/nginx/capped.log" || true)"
          got[$tool]="$refused"
        done
        printf '%-6s %-6s %-7s' "$cap" "$proto" "$ranges"
        for tool in "${capped_tools[@]}"; do printf ' %10s' "${took[$tool]}"; done
        printf ' %10s' "$curl_s"
        for tool in "${capped_tools[@]}"; do printf ' %12s' "${got[$tool]}"; done
        for tool in "${held_tools[@]}"; do printf ' %10s' "${took[$tool-held]}"; done
        printf '\n'
      done
    done
  done
}

report() {
  local name="$1" bytes="$2"
  printf '\n%s (%d MiB, %d ranges, median of %d)\n' "$name" $((bytes / 1048576)) $chunks $runs
  printf '%-8s %9s %10s %8s %10s %10s\n' tool wall_s MB/s cpu_s rss_MiB vol_cs
  local tool
  for tool in "${tools[@]}"; do
    awk -v t="$tool" -v w="${wall[$name,$tool]}" -v c="${cpu[$name,$tool]}" -v r="${rss[$name,$tool]}" \
      -v v="${vcs[$name,$tool]}" -v b="$bytes" \
      'BEGIN { printf "%-8s %9.2f %10.1f %8.2f %10.1f %10d\n", t, w, (w > 0 ? b / w / 1e6 : 0), c, r / 1024, v }'
  done
  awk -v we="${wall[$name,engine]}" -v wa="${wall[$name,aria2c]}" -v ce="${cpu[$name,engine]}" -v ca="${cpu[$name,aria2c]}" \
    -v ve="${vcs[$name,engine]}" -v va="${vcs[$name,aria2c]}" \
    'BEGIN { printf "engine/aria2c: wall %.2f, cpu %.2f, voluntary context switches %.2f\n",
             (wa > 0 ? we / wa : 0), (ca > 0 ? ce / ca : 0), (va > 0 ? ve / va : 0) }'
  awk -v we="${wall[$name,engine]}" -v wp="${wall[$name,cp]}" -v ce="${cpu[$name,engine]}" -v cc="${cpu[$name,curl]}" \
    'BEGIN { printf "engine/cp: wall %.2f; engine/curl: cpu %.2f\n", (wp > 0 ? we / wp : 0), (cc > 0 ? ce / cc : 0) }'
  if [ -n "$baseline_bin" ]; then
    awk -v we="${wall[$name,engine]}" -v wb="${wall[$name,baseline]}" -v ce="${cpu[$name,engine]}" -v cb="${cpu[$name,baseline]}" \
      -v ve="${vcs[$name,engine]}" -v vb="${vcs[$name,baseline]}" \
      'BEGIN { printf "engine/baseline: wall %.2f, cpu %.2f, voluntary context switches %.2f\n",
               (wb > 0 ? we / wb : 0), (cb > 0 ? ce / cb : 0), (vb > 0 ? ve / vb : 0) }'
  fi
}
has_case big && report big $((1024 * 1024 * 1024))
has_case limited && report limited $((200 * 1024 * 1024))
has_case tls-big && report tls-big $((1024 * 1024 * 1024))
has_case tls-shaped && report tls-shaped $((200 * 1024 * 1024))
has_case capped && run_capped
for name in limited tls-shaped; do
  has_case $name || continue
  awk -v n="$name" -v w="${wall[$name,engine]}" -v b=$((200 * 1024 * 1024)) \
    'BEGIN { printf "%s: engine reaches %.0f%% of 16 x 5 MB/s\n", n, b / w / (16 * 5 * 1048576) * 100 }'
done
