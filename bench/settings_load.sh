#!/usr/bin/env bash
# Load test of the settings page on a large contact base: quorvella-seed
# (100,000 persons) and quorvella-seed-settings (500 tags in all with their
# links, 20,000 pending contacts) fill a SQLite install in a temporary HOME,
# quorvella-server starts on a free loopback port and wrk (keep-alive) runs on
# each tab; prints requests per second and latency per URL.
#   bench/settings_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a database both tools seeded before (it is
# copied, not changed); QV_KEEP_DB=<file> keeps a copy of the fresh one there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "settings_load.sh: $tool is not installed" >&2; exit 1; }
done
for bin in quorvella-server quorvella-seed quorvella-seed-settings; do
  [ -x "$build/$bin" ] || { echo "settings_load.sh: build $bin in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-settings-bench.XXXXXX)
pid=
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$home"' EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
# No backup of the large database and no release check while measuring.
printf 'database:\n  type: sqlite\nbackup:\n  enabled: false\napp:\n  check_for_updates: false\n' > "$home/.quorvella/config.yaml"
db="$data/quorvella.db"

if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
  echo "== using the seeded database $QV_SEEDED_DB"
  cp "$QV_SEEDED_DB" "$db"
else
  echo "== seeding $db"
  HOME="$home" "$build/quorvella-seed" "$db"
  "$build/quorvella-seed-settings" "$db"
  [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
fi

port=18700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$home" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
  sleep 0.1
done

urls=(
  "/settings"
  "/settings?tab=tags"
  "/settings?tab=tags&sort=count&order=desc"
  "/settings?tab=pending"
  "/settings?tab=pending&pending_status=all&page=200"
  "/settings?tab=org-types"
  "/settings?tab=ai-chat"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
printf '%-50s %10s %9s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99 KiB
for u in "${urls[@]}"; do
  size=$(curl -s -o "$home/page.html" -w '%{http_code} %{size_download}' "http://127.0.0.1:$port$u")
  if [ "${size%% *}" != 200 ]; then
    printf '%-50s %10s\n' "$u" "HTTP ${size%% *}"
    continue
  fi
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$u")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  avg=$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  printf '%-50s %10s %9s %9s %9s %9s %9s %s\n' "$u" "$rps" "$avg" "$p50" "$p90" "$p99" \
    "$(( ${size#* } / 1024 ))" "$errors"
done

# One request at a time: the time a single user waits for each page.
echo
echo "== one request at a time (curl, 20 runs, median of total time)"
for u in "${urls[@]}"; do
  times=$(for _ in $(seq 20); do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$port$u"; done | sort -n)
  printf '%-50s %8.1f ms\n' "$u" "$(sed -n 10p <<<"$times" | awk '{print $1 * 1000}')"
done
