#!/usr/bin/env bash
# The measurements behind scripts/bench. It must run inside a network namespace
# of its own (scripts/bench starts it so), where the bridge's fixed port clashes
# with nothing and loopback is the only way out.
#
# Environment, all optional:
#   BENCH_SECONDS=3   length of one wrk run
#   BENCH_ROUNDS=5    runs of each case, alternating bridge and reference
#   BENCH_JOBS=5000   print jobs per run
#   BENCH_OUTPUT=docs/performance.md
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-3}
# Five rounds: on a shared virtual machine a single 3 s run of nginx at 16
# connections was seen anywhere from 170 000 to 370 000 requests per second.
rounds=${BENCH_ROUNDS:-5}
jobs=${BENCH_JOBS:-5000}
idle_conns=1000
footprint_jobs=10000
banner_runs=15
output=${BENCH_OUTPUT:-docs/performance.md}

bridge=build/bench/app/calvezur
tools=build/bench-tools
client=$tools/calvezur-bench-client
nginx_port=17863
printer_port=19100

# Anything but a lone loopback interface means this is not the private
# namespace, and the load could meet other processes' ports.
if [ "$(ip -o link show | wc -l)" -ne 1 ] || ! ip -o link show lo >/dev/null 2>&1; then
  echo "bench/measure.sh: run it through scripts/bench, inside its own network namespace" >&2
  exit 2
fi
for f in "$bridge" "$client" "$tools/calvezur-bench-printer"; do
  [ -x "$f" ] || { echo "bench/measure.sh: $f is not built; run scripts/bench" >&2; exit 2; }
done

run=$(mktemp -d /tmp/calvezur-bench.XXXXXX)
raw=build/bench/bench-raw.txt
: > "$raw"
bridge_pid='' nginx_pid='' printer_pid=''
cleanup() {
  for pid in $bridge_pid $nginx_pid $printer_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

measure_started=$(date +%s)
log() { printf '%s %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# key=value from a result line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "nan"}'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a >= b)}'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
verdict() { if "$@"; then echo met; else echo "**missed**"; fi; }
rate_text() { awk -v r="$1" 'BEGIN {printf "%\047.0f", r}'; }
us_text() { awk -v u="$1" 'BEGIN {if (u >= 1000) printf "%.2f ms", u/1000; else printf "%.0f µs", u}'; }
kib() { awk -v k="$1" 'BEGIN {printf "%.2f MiB", k/1024}'; }

start_bridge() {
  "$bridge" >"$run/bridge.out" 2>"$run/bridge.err" </dev/null &
  bridge_pid=$!
  code=''
  for _ in $(seq 300); do
    code=$(sed -n 's/^Codigo para la pestana Impresoras: \([0-9]\{6\}\)$/\1/p' "$run/bridge.out")
    [ -n "$code" ] && return 0
    sleep 0.01
  done
  echo "bench/measure.sh: the bridge printed no pairing code:" >&2
  cat "$run/bridge.out" "$run/bridge.err" >&2
  exit 1
}
stop_bridge() {
  kill "$bridge_pid" 2>/dev/null || true
  wait "$bridge_pid" 2>/dev/null || true
  bridge_pid=''
}
status_of() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$bridge_pid/status"; }

# wrk threads: half the cores, at most one per connection. With fewer, wrk
# itself is the limit and every server looks alike (seen with 2 threads on 15
# cores: bridge and nginx within 2 % of each other at 16 connections).
wrk_threads() {
  local t=$(( $(nproc) / 2 ))
  [ "$t" -ge 1 ] || t=1
  [ "$t" -le "$1" ] || t=$1
  echo "$t"
}

# ---------------------------------------------------------------- gate
start_bridge
sed -e "s|@RUN@|$run|g; s|@PORT@|$nginx_port|g; s|@CODE@|$code|g" bench/nginx.conf >"$run/nginx.conf"
nginx -c "$run/nginx.conf" -e "$run/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.01
done

# The two measured answers must be the same from both servers, bar Date's
# value; what nginx adds of its own is noted.
answers() {
  local port=$1 kind=$2
  local args=(-s -D - -o /dev/null -H 'Host: 127.0.0.1:17853' -H 'Origin: https://pedidos.example.com')
  if [ "$kind" = preflight ]; then
    args+=(-X OPTIONS -H 'Access-Control-Request-Method: POST')
  else
    args+=(-X POST -H "X-Calvezur: $code" --data-binary '')
  fi
  curl "${args[@]}" "http://127.0.0.1:$port/estado" | tr -d '\r' | sed '/^$/d' |
    sed 's/^\([^:]*\):/\L\1:/; s/^date:.*/date: (now)/' | sort
}
for kind in preflight estado; do
  answers 17853 "$kind" >"$run/bridge-$kind.txt"
  answers "$nginx_port" "$kind" >"$run/nginx-$kind.txt"
  if missing=$(comm -23 "$run/bridge-$kind.txt" "$run/nginx-$kind.txt") && [ -n "$missing" ]; then
    echo "bench/measure.sh: nginx's answer to $kind lacks:" >&2
    echo "$missing" >&2
    exit 1
  fi
  comm -13 "$run/bridge-$kind.txt" "$run/nginx-$kind.txt" >>"$run/nginx-extra.txt"
done
answer_note=$(sort -u "$run/nginx-extra.txt" | paste -sd ';' | sed 's/;/; /g')

for kind in preflight estado; do
  for conns in 1 16 64; do
    threads=$(wrk_threads "$conns")
    for round in $(seq "$rounds"); do
      order="bridge nginx"
      [ $((round % 2)) -eq 0 ] && order="nginx bridge"
      for target in $order; do
        port=17853
        [ "$target" = nginx ] && port=$nginx_port
        log "gate $kind, $conns connections, round $round: $target"
        line=$(BENCH_REQUEST=$kind CALVEZUR_CODE=$code \
          wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s bench/gate.lua \
          "http://127.0.0.1:$port/estado" | grep '^result ')
        echo "gate $kind $conns $target $line" >>"$raw"
        if [ "$(field errors "$line")" != 0 ]; then
          echo "bench/measure.sh: errors against $target: $line" >&2
          exit 1
        fi
      done
    done
  done
done
gate_stat() {  # kind conns target key -> median over the rounds
  awk -v k="$1" -v c="$2" -v t="$3" '$1 == "gate" && $2 == k && $3 == c && $4 == t' "$raw" |
    while read -r line; do field "$4" " $line"; done | median
}

# ---------------------------------------------------------------- print path
"$tools/calvezur-bench-printer" "$printer_port" 1800 >"$run/printer.out" &
printer_pid=$!
for _ in $(seq 300); do grep -q ready "$run/printer.out" && break; sleep 0.01; done
printer_jobs=0 printer_bytes=0
count_delivered() {  # result line, size
  local ok
  ok=$(field ok "$1")
  printer_jobs=$((printer_jobs + ok))
  printer_bytes=$((printer_bytes + ok * $2))
}

# A short warm-up of both paths, so that neither pays for first touches.
count_delivered "$("$client" jobs --code "$code" --tag warm --count 200 --size 65536 --clients 8)" 65536
count_delivered "$("$client" floor --count 200 --size 65536)" 65536

for size in 7 65536; do
  for clients in 1 8; do
    for round in $(seq "$rounds"); do
      # From 1 client the composite floor is measured too; the references
      # take turns with the bridge, which goes first in odd rounds.
      order="bridge floor"
      [ "$clients" = 1 ] && order="bridge floor composite"
      [ $((round % 2)) -eq 0 ] && order=$(tr ' ' '\n' <<<"$order" | tac | paste -sd ' ')
      for target in $order; do
        log "print $size bytes, $clients clients, round $round: $target"
        case "$target" in
          bridge)
            line=$("$client" jobs --code "$code" --tag "s$size-c$clients-r$round" \
              --count "$jobs" --size "$size" --clients "$clients") ;;
          floor)
            line=$("$client" floor --count "$jobs" --size "$size") ;;
          composite)
            line=$("$client" composite --code "$code" --count "$jobs" --size "$size" --port "$nginx_port") ;;
        esac
        count_delivered "$line" "$size"
        echo "print $size $clients $target $line" >>"$raw"
      done
    done
  done
done
stop_bridge
kill "$nginx_pid"
wait "$nginx_pid" 2>/dev/null || true
nginx_pid=''

print_stat() {  # size clients target key
  awk -v s="$1" -v c="$2" -v t="$3" '$1 == "print" && $2 == s && $3 == c && $4 == t' "$raw" |
    while read -r line; do field "$4" " $line"; done | median
}

# ---------------------------------------------------------------- footprint
log "footprint: $idle_conns idle connections, then $footprint_jobs jobs"
start_bridge
sleep 0.5
hold=$("$client" hold --code "$code" --conns "$idle_conns" --pid "$bridge_pid")
echo "$hold" >>"$raw"
rss_start=$(status_of VmRSS)
half=$((footprint_jobs / 2))
line=$("$client" jobs --code "$code" --tag fp-a --count "$half" --size 7)
count_delivered "$line" 7
rss_half=$(status_of VmRSS)
line=$("$client" jobs --code "$code" --tag fp-b --count "$half" --size 7)
count_delivered "$line" 7
sleep 0.2
rss_jobs=$(status_of VmRSS)
threads_jobs=$(status_of Threads)
echo "footprint rss_start_kb=$rss_start rss_half_kb=$rss_half rss_jobs_kb=$rss_jobs threads_jobs=$threads_jobs" >>"$raw"
stop_bridge

sleep 0.3
kill "$printer_pid"
wait "$printer_pid" 2>/dev/null || true
printer_pid=''
tally=$(grep '^jobs=' "$run/printer.out" || true)
if [ "$tally" != "jobs=$printer_jobs bytes=$printer_bytes" ]; then
  echo "bench/measure.sh: the printer got $tally, not jobs=$printer_jobs bytes=$printer_bytes" >&2
  exit 1
fi

log "start-up: $banner_runs starts"
banner=$("$client" banner --exe "$bridge" --runs "$banner_runs")
echo "$banner" >>"$raw"

size_linux=$(stat -c %s "$bridge")
strip -o "$run/calvezur.stripped" "$bridge"
size_stripped=$(stat -c %s "$run/calvezur.stripped")
exe_rows='' exe_size=''
for exe in dist/calvezur/calvezur.exe build/windows/app/calvezur.exe; do
  if [ -f "$exe" ]; then
    s=$(stat -c %s "$exe")
    exe_rows+="| \`$exe\` ($(date -r "$exe" '+%Y-%m-%d %H:%M'), not built by scripts/bench) | $(awk -v b="$s" 'BEGIN {printf "%.2f MiB", b/1048576}') |"$'\n'
    [ -n "$exe_size" ] || exe_size=$s
  fi
done

# ---------------------------------------------------------------- report
measure_seconds=$(( $(date +%s) - measure_started ))
total_seconds=''
[ -n "${BENCH_STARTED:-}" ] && total_seconds=$(( $(date +%s) - BENCH_STARTED ))

# Other people's work in progress is built too: say so beside the figures.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
dirty=$(git status --porcelain -- app gate http relay settings cmake CMakeLists.txt 2>/dev/null |
  awk '{print $2}' | paste -sd ',' | sed 's/,/, /g')
idle_rss=$(field idle_rss_kb " $hold")
per_conn=$(field per_conn_kb " $hold")
banner_ms=$(field median_ms " $banner")
growth_b_per_job=$(awk -v a="$rss_half" -v b="$rss_jobs" -v n="$half" 'BEGIN {printf "%.0f", (b-a)*1024/n}')

{
  echo "# Performance"
  echo
  echo "Written by \`scripts/bench\` on $(date -u '+%Y-%m-%d %H:%M UTC'), on a machine with $(nproc) cores"
  echo "($(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)), Linux $(uname -r)."
  echo "Each speed is set beside a reference measured in the same run, the two taking"
  echo "turns, so the ratios hold on a busy machine better than the raw figures do."
  echo "Everything ran in a network namespace of its own, on loopback only, against the"
  if [ -n "$dirty" ]; then
    echo "Release bridge built with its printer on 127.0.0.1:19100, from commit $commit"
    echo "with the work tree's uncommitted changes to $dirty."
  else
    echo "Release bridge built with its printer on 127.0.0.1:19100, from commit $commit."
  fi
  echo
  echo "## Gate: requests per second"
  echo
  echo "wrk, kept-alive connections, the median of $rounds runs of $seconds s each; the same"
  echo "request (Host 127.0.0.1:17853, Origin, and for POST the code) to the bridge and to"
  echo "nginx $(nginx -v 2>&1 | sed 's|.*/||') with \`bench/nginx.conf\` (one worker per core, the same checks"
  echo "and the same four CORS headers; nginx also sends ${answer_note:-nothing else})."
  echo
  echo "| request | connections | bridge req/s | p50 | p99 | nginx req/s | p50 | p99 | bridge / nginx |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  for kind in preflight estado; do
    label="OPTIONS /estado (preflight)"
    [ "$kind" = estado ] && label="POST /estado"
    for conns in 1 16 64; do
      b=$(gate_stat "$kind" "$conns" bridge rps)
      n=$(gate_stat "$kind" "$conns" nginx rps)
      echo "| $label | $conns | $(rate_text "$b") | $(us_text "$(gate_stat "$kind" "$conns" bridge p50_us)") | $(us_text "$(gate_stat "$kind" "$conns" bridge p99_us)") | $(rate_text "$n") | $(us_text "$(gate_stat "$kind" "$conns" nginx p50_us)") | $(us_text "$(gate_stat "$kind" "$conns" nginx p99_us)") | $(ratio "$b" "$n") |"
    done
  done
  echo
  echo "## Print path: jobs per second"
  echo
  echo "$jobs jobs per run with distinct ids, the median of $rounds runs; latency from sending"
  echo "the request to reading the answer. Two references, each taking turns with the bridge:"
  echo
  echo "- the floor: the same number of raw TCP connect + write + close to the same"
  echo "  stand-in printer from a plain loop, what one job costs the printer link alone."
  echo "  The bridge delivers one job at a time, so the floor is one loop for 1 and for"
  echo "  8 clients alike, and with 8 clients it is the reference: the exchanges then"
  echo "  overlap the deliveries;"
  echo "- the composite floor, from 1 client: one nginx exchange carrying the job's body"
  echo "  (\`POST /imprimir\` to \`bench/nginx.conf\`, kept alive), then one raw printer"
  echo "  connect + write + close, one after the other: what a bridge that cost nothing"
  echo "  beyond its HTTP exchange and its printer connection could reach."
  echo
  echo "| job | clients | bridge jobs/s | p50 | p99 | floor jobs/s | p50 | bridge / floor | composite jobs/s | p50 | bridge / composite |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for size in 7 65536; do
    for clients in 1 8; do
      b=$(print_stat "$size" "$clients" bridge rate)
      f=$(print_stat "$size" "$clients" floor rate)
      composite_cells="– | – | –"
      if [ "$clients" = 1 ]; then
        c=$(print_stat "$size" 1 composite rate)
        composite_cells="$(rate_text "$c") | $(us_text "$(print_stat "$size" 1 composite p50_us)") | $(ratio "$b" "$c")"
      fi
      echo "| $size B | $clients | $(rate_text "$b") | $(us_text "$(print_stat "$size" "$clients" bridge p50_us)") | $(us_text "$(print_stat "$size" "$clients" bridge p99_us)") | $(rate_text "$f") | $(us_text "$(print_stat "$size" "$clients" floor p50_us)") | $(ratio "$b" "$f") | $composite_cells |"
    done
  done
  echo
  echo "## Footprint"
  echo
  echo "Resident memory is VmRSS from /proc/PID/status, threads its Threads, of a bridge"
  echo "started afresh for these figures."
  echo
  echo "| what | measured |"
  echo "|---|---:|"
  echo "| memory, idle after start | $(kib "$idle_rss") |"
  echo "| memory with $idle_conns idle kept-alive connections | $(kib "$(field held_rss_kb " $hold")") ($per_conn KiB per connection) |"
  echo "| descriptors per idle connection | $(field fds_per_conn " $hold") |"
  echo "| threads with $idle_conns idle connections | $(field held_threads " $hold") |"
  echo "| threads after they closed ($(field drain_ms " $hold") ms to wind down) | $(field after_threads " $hold") |"
  echo "| memory after they closed | $(kib "$(field after_rss_kb " $hold")") |"
  echo "| memory after $footprint_jobs jobs of 7 B (distinct ids, 1 client) | $(kib "$rss_jobs") |"
  echo "| growth over the last $half of those jobs | $growth_b_per_job B per job |"
  echo "| threads after the jobs | $threads_jobs |"
  echo "| start to pairing code line, median of $(field runs " $banner") starts | $banner_ms ms (min $(field min_ms " $banner"), max $(field max_ms " $banner")) |"
  echo "| Linux executable, as built / stripped | $(awk -v b="$size_linux" 'BEGIN {printf "%.2f MiB", b/1048576}') / $(awk -v b="$size_stripped" 'BEGIN {printf "%.2f MiB", b/1048576}') |"
  if [ -n "$exe_rows" ]; then
    printf '%s' "$exe_rows"
  else
    echo "| calvezur.exe | not built on this machine |"
  fi
  echo
  echo "## Goals on this machine"
  echo
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  for kind in preflight estado; do
    for conns in 1 16 64; do
      r=$(ratio "$(gate_stat "$kind" "$conns" bridge rps)" "$(gate_stat "$kind" "$conns" nginx rps)")
      echo "| gate, $kind, $conns connections: at least 1.0 × nginx | $r × | $(verdict at_least "$r" 1.0) |"
    done
  done
  for size in 7 65536; do
    r=$(ratio "$(print_stat "$size" 1 bridge rate)" "$(print_stat "$size" 1 composite rate)")
    echo "| print path, $size B, 1 client: at least 0.9 × the composite floor | $r × | $(verdict at_least "$r" 0.9) |"
    r=$(ratio "$(print_stat "$size" 8 bridge rate)" "$(print_stat "$size" 8 floor rate)")
    echo "| print path, $size B, 8 clients: at least 0.5 × the floor | $r × | $(verdict at_least "$r" 0.5) |"
  done
  fds=$(field fds_per_conn " $hold")
  echo "| descriptors per idle connection: 1 | $fds | $(verdict at_most "$fds" 1.0) |"
  echo "| per idle connection, $idle_conns held: at most 16 KiB | $per_conn KiB | $(verdict at_most "$per_conn" 16) |"
  # The figures before the connections and the printer link moved to plain
  # sockets (docs/performance.md of 2026-12-31 06:56): none may get worse.
  echo "| idle memory: at most 3.70 MiB, as before | $(kib "$idle_rss") | $(verdict at_most "$idle_rss" 3789) |"
  echo "| memory growth per job: no more than the id set's (at most 160 B) | $growth_b_per_job B | $(verdict at_most "$growth_b_per_job" 160) |"
  echo "| threads once connections close: 1 | $(field after_threads " $hold") | $(verdict [ "$(field after_threads " $hold")" = 1 ]) |"
  echo "| start to pairing code line: at most 1.28 ms, as before | $banner_ms ms | $(verdict at_most "$banner_ms" 1.28) |"
  if [ -n "$exe_size" ]; then
    echo "| calvezur.exe: at most 1.36 MiB, as before | $(awk -v b="$exe_size" 'BEGIN {printf "%.2f MiB", b/1048576}') | $(verdict at_most "$exe_size" 1426063) |"
  else
    echo "| calvezur.exe: at most 1.36 MiB, as before | not built here | not measured |"
  fi
  echo
  echo "## Reproducing"
  echo
  echo "    scripts/bench"
  echo
  echo "installs wrk and nginx if missing, builds the bridge and the benchmark's own"
  echo "programs, and runs \`bench/measure.sh\` in a private network namespace:"
  echo
  echo "    cmake --preset release -B build/bench -DCALVEZUR_PRINTER_ADDRESS=127.0.0.1:19100"
  echo "    cmake --build build/bench"
  echo "    cmake -S bench -B build/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release"
  echo "    cmake --build build/bench-tools"
  echo "    scripts/lib/loopback-only bench/measure.sh"
  echo
  echo "Inside, each gate figure is one"
  echo
  echo "    BENCH_REQUEST=preflight|estado CALVEZUR_CODE=<code> \\"
  echo "      wrk -t<threads> -c<1|16|64> -d${seconds}s --latency -s bench/gate.lua http://127.0.0.1:<17853|$nginx_port>/estado"
  echo
  echo "with $(wrk_threads 64) wrk threads here (half the cores, at most one per connection), and each print figure one"
  echo
  echo "    build/bench-tools/calvezur-bench-client jobs --code <code> --tag <t> --count $jobs --size <7|65536> --clients <1|8>"
  echo "    build/bench-tools/calvezur-bench-client floor --count $jobs --size <7|65536>"
  echo "    build/bench-tools/calvezur-bench-client composite --code <code> --count $jobs --size <7|65536> --port $nginx_port"
  echo
  echo "against \`build/bench-tools/calvezur-bench-printer $printer_port\`; the footprint comes from"
  echo "\`calvezur-bench-client hold --code <code> --conns $idle_conns --pid <pid>\` and"
  echo "\`calvezur-bench-client banner --exe build/bench/app/calvezur --runs $banner_runs\`."
  echo "BENCH_SECONDS, BENCH_ROUNDS and BENCH_JOBS change the run lengths. Every run's"
  echo "raw result line is kept in \`build/bench/bench-raw.txt\`."
  echo
  if [ -n "$total_seconds" ]; then
    echo "This run took $measure_seconds s of measuring, $total_seconds s with installing and building."
  else
    echo "This run took $measure_seconds s of measuring."
  fi
} >"$output"

cat "$output"
