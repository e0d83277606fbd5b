#!/usr/bin/env bash
# Load test of the task API on a large task base. Seeds an install in a
# temporary HOME with quorvella-seed-tasks (100,000 tasks in 10 lists), starts
# quorvella-server on a free loopback port and runs wrk (keep-alive) on each
# route with the parameters the task page and API clients send; prints
# requests per second, latency and the answer's size per URL. The two routes
# that answer every matching task (no limit) are then timed one request at a
# time, since their time is that of writing tens of megabytes, and under wrk
# with a long timeout.
#   bench/tasks_load.sh [build-dir] [sqlite|postgresql] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (it is copied, not
# changed); QV_KEEP_DB=<file> keeps a copy of the freshly seeded SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; secs=${3:-5}; conns=${4:-8}
. bench/server_env.sh
qv_seeded_install tasks_load.sh "$build" quorvella-seed-tasks "$backend"
qv_start_server "$build" 18700

list=$(qv_sql "SELECT id FROM task_lists ORDER BY sort_order LIMIT 1")
[ -n "$list" ] || { echo "tasks_load.sh: the seeded data is incomplete" >&2; exit 1; }
urls=(
  "/api/v2/tasks?limit=50"
  "/api/v2/tasks?list_id=$list&limit=50"
  "/api/v2/tasks/search?q=report"
  "/api/v2/tasks/dashboard/summary"
  "/api/v2/tasks/html"
  "/api/v2/tasks/html?filter=overdue"
  "/api/v2/tasks/html?offset=500"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
size_of() { curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port$1"; }
results=()
for u in "${urls[@]}"; do
  label="${u//$list/L1} ($(size_of "$u") B)"
  results+=("$(qv_wrk_row "$label" "$u")")
done

echo
echo "== $backend: wrk $conns connections, $threads threads, ${secs}s per URL, keep-alive"
printf '%-50s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"

echo
echo "== $backend: every matching task, one request at a time (5 requests: median, bytes)"
for u in "/api/v2/tasks" "/api/v2/tasks/overdue"; do
  times=()
  for _ in 1 2 3 4 5; do
    read -r code secs_taken size < <(curl -s -o /dev/null -w '%{http_code} %{time_total} %{size_download}\n' \
      "http://127.0.0.1:$port$u")
    [ "$code" = 200 ] || { echo "!! GET $u answered $code" >&2; break; }
    times+=("$secs_taken")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 3p)
  printf '%-50s %9s s %11s B\n' "$u" "${median:-–}" "${size:-–}"
done

echo
echo "== $backend: every matching task, wrk $conns connections, ${secs}s per URL (60 s timeout)"
printf '%-50s %10s %9s %9s %9s\n' URL req/s p50 p90 p99
for u in "/api/v2/tasks" "/api/v2/tasks/overdue"; do
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --timeout 60s --latency "http://127.0.0.1:$port$u")
  printf '%-50s %10s %9s %9s %9s\n' "$u" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "90%" {print $2}' <<<"$out")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$out")"
done
