#!/usr/bin/env bash
# Load test of the dashboard on a large contact base. Seeds a SQLite install in
# a temporary HOME with quorvella-seed (100,000 persons), adds 30,000
# birthdays and a week of stored calendar events with quorvella-seed-dashboard,
# starts quorvella-server on a free loopback port (Google pointed at a closed
# port, so the live widgets fall back to the stored events at once) and runs
# wrk (keep-alive) on the page and each fragment it loads; then the time of one
# whole page load, every request in turn, averaged over 20 loads.
#   bench/dashboard_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a database quorvella-seed filled (it is copied, not changed).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
[ -x "$build/quorvella-seed-dashboard" ] || { echo "dashboard_load.sh: build quorvella-seed-dashboard first" >&2; exit 1; }
. bench/server_env.sh
qv_seeded_install dashboard_load.sh "$build"
HOME="$home" "$build/quorvella-seed-dashboard" "$db"

closed=18999
while (exec 3<>"/dev/tcp/127.0.0.1/$closed") 2>/dev/null; do closed=$((closed + 1)); done
export GOOGLE_API_BASE_URL="http://127.0.0.1:$closed"
qv_start_server "$build" 18800

urls=(
  "/"
  "/dashboard/birthdays-headline"
  "/dashboard/birthdays-widget"
  "/dashboard/birthdays-widget?view=calendar"
  "/dashboard/birthdays-compact"
  "/dashboard/mini-calendar"
  "/dashboard/today-widget"
  "/dashboard/schedule-widget"
  "/dashboard/calendar-view/week"
  "/dashboard/calendar-view/month"
  "/dashboard/calendar-view/schedule"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
results=()
for u in "${urls[@]}"; do results+=("$(qv_wrk_row "$u" "$u")"); done
echo
echo "== wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive"
printf '%-50s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"

# One page load as the browser makes it: the page, then the fragments it loads.
page_load=("/" "/dashboard/today-widget" "/dashboard/mini-calendar" "/dashboard/schedule-widget"
           "/dashboard/calendar-view/week")
args=()
for u in "${page_load[@]}"; do args+=("http://127.0.0.1:$port$u" -o /dev/null); done
t0=$(date +%s%N)
for _ in $(seq 20); do curl -s "${args[@]}"; done
t1=$(date +%s%N)
echo
printf '== one whole page load (%d requests in turn, one connection): %.1f ms\n' "${#page_load[@]}" \
  "$(echo "($t1 - $t0) / 20 / 1000000" | bc -l)"
