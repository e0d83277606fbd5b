#!/usr/bin/env bash
# Import and Christmas-list benchmark on a large contact base. Seeds a SQLite
# install in a temporary HOME with quorvella-seed (100,000 persons), builds a
# 30,000-row LinkedIn export from it (a third matching existing persons by
# e-mail address, a third by name, a third new), starts quorvella-server on a
# free loopback port, times the upload of that export through POST
# /import/linkedin (and of the same file again, which creates nothing), then
# runs wrk (keep-alive) on the Christmas overview and suggestion pages.
#   bench/import_christmas_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (it is copied, not
# changed). QV_BACKEND=postgresql runs it all on a throwaway PostgreSQL server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-4}
. bench/server_env.sh
qv_seeded_install import_christmas_load.sh "$build" quorvella-seed "${QV_BACKEND:-sqlite}"

# Rows of a query as CSV, from either database.
csv_rows() {
  if [ "$backend" = postgresql ]; then
    "$psql" "$db" -AtXqc "COPY ($1) TO STDOUT WITH (FORMAT csv)"
  else
    sqlite3 -csv "$db" "$1"
  fi
}
# The persons in a stable order with their position from 1.
numbered="SELECT p.*, ROW_NUMBER() OVER (ORDER BY p.created_at, p.id) AS n FROM persons p"

# The export: LinkedIn's note lines, its header, then 10,000 rows that carry a
# stored address (under a different spelling of the name), 10,000 that carry a
# stored full name and no address, and 10,000 new people at 2,000 companies.
csv="$home/Connections.csv"
{
  printf 'Notes:\n"When exporting your connection data, you may notice that some of the email addresses are missing."\n\n'
  printf 'First Name,Last Name,URL,Email Address,Company,Position,Connected On\n'
  csv_rows "SELECT 'Export', 'Match ' || p.n, '', e.email, '', 'Partner', '01 Jan 2024'
    FROM ($numbered) p JOIN person_emails e ON e.person_id = p.id AND e.is_primary ORDER BY p.n LIMIT 10000"
  csv_rows "SELECT COALESCE(first_name, ''), COALESCE(last_name, ''), 'https://www.linkedin.com/in/p' || n,
    '', '', 'Analyst', '02 Feb 2023' FROM ($numbered) p
    WHERE full_name = COALESCE(first_name, '') || ' ' || COALESCE(last_name, '')
    ORDER BY n DESC LIMIT 10000"
  seq 1 10000 | awk '{ printf "New,Person %d,,new%d@bench.example,Bench Company %d,Engineer,03 Mar 2022\n", $1, $1, $1 % 2000 }'
} > "$csv"
rows=$(( $(wc -l < "$csv") - 4 ))
echo "== export: $rows rows, $(du -h "$csv" | cut -f1)"

qv_start_server "$build" 18700

upload() {
  curl -s -o "$home/answer.html" -w '%{http_code} %{time_total}\n' -F "file=@$csv;type=text/csv" \
    "http://127.0.0.1:$port/import/linkedin"
}
read -r code first < <(upload)
[ "$code" = 200 ] || { echo "!! upload answered $code" >&2; cat "$home/answer.html" >&2; exit 1; }
echo "== first import:  ${first}s  $(grep -o 'Parsed: [^<]*' "$home/answer.html")"
read -r code again < <(upload)
echo "== same file again: ${again}s  $(grep -o 'Parsed: [^<]*' "$home/answer.html")"

urls=(
  "/christmas-lists"
  "/christmas-lists/suggestions"
  "/christmas-lists/suggestions?page=1000"
  "/christmas-lists/suggestions-table?page=3"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
results=()
for u in "${urls[@]}"; do
  results+=("$(qv_wrk_row "$u" "$u")")
done
unassigned=$(curl -s "http://127.0.0.1:$port/christmas-lists" | grep -o 'Suggestions ([0-9]*)' | head -1)
echo
echo "== wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive; $unassigned"
printf '%-50s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"
