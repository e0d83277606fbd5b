#!/usr/bin/env bash
# Load test of the person pages on a large contact base. Seeds a SQLite install
# in a temporary HOME with quorvella-seed (100,000 persons), starts
# quorvella-server on a free loopback port and runs wrk (keep-alive) on each
# page; prints requests per second and latency per URL, then the time the
# sqlite3 command-line shell takes for plain SQL over the same data.
#   bench/people_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> reuses a database seeded before (it is copied, not changed);
# QV_KEEP_DB=<file> keeps a copy of the freshly seeded database there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
. bench/server_env.sh
qv_seeded_install people_load.sh "$build"

# Two well-used people tags and a person with tags, links and interactions.
read -r t1 t2 < <(sqlite3 "$db" "SELECT group_concat(tag_id, ' ') FROM (SELECT tag_id FROM person_tags \
  GROUP BY tag_id ORDER BY COUNT(*) DESC LIMIT 2)")
person=$(sqlite3 "$db" "SELECT i.person_id FROM interactions i JOIN person_tags t ON t.person_id = i.person_id \
  GROUP BY i.person_id HAVING COUNT(DISTINCT i.id) = 5 ORDER BY i.person_id LIMIT 1")
[ -n "$t1" ] && [ -n "$t2" ] && [ -n "$person" ] || { echo "people_load.sh: the seeded data is incomplete" >&2; exit 1; }

qv_start_server "$build" 18600

urls=(
  "/people?page=2&sort_by=last_name"
  "/people?q=ann"
  "/people?q=anna%20quist"
  "/people/table?tag_ids=$t1,$t2&tag_logic=or&page=2"
  "/people/table?tag_ids=$t1,$t2&tag_logic=and"
  "/people?letter=b"
  "/people/$person"
  "/api/persons/search?q=ann&limit=20"
  "/api/tags/search?q=a&kind=people&limit=20"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
echo "== T1=$t1 T2=$t2 person=$person"
results=()
for u in "${urls[@]}"; do
  label=${u//$t1/T1}; label=${label//$t2/T2}; label=${label//$person/{id\}}
  results+=("$(qv_wrk_row "$label" "$u")")
done

echo
echo "== wrk: $conns connections, $threads threads, ${secs}s per URL, keep-alive"
printf '%-50s %10s %9s %9s %9s %9s\n' URL req/s avg p50 p90 p99
printf '%s\n' "${results[@]}"

# Plain SQL over the same data in the sqlite3 shell: a page of 20 and its
# count per page, the time of one run averaged over 20 (shell start excluded).
floor() {
  local label=$1 sql=$2 reps=20 file="$home/floor.sql"
  : >"$file"
  for _ in $(seq $reps); do printf '%s\n' "$sql" >>"$file"; done
  local t0 t1 t2
  t0=$(date +%s%N); sqlite3 "$db" "SELECT 1" >/dev/null; t1=$(date +%s%N)
  sqlite3 "$db" <"$file" >/dev/null; t2=$(date +%s%N)
  printf '%-40s %8.2f ms\n' "$label" "$(echo "(($t2 - $t1) - ($t1 - $t0)) / $reps / 1000000" | bc -l)"
}
page="SELECT id, full_name, first_name, last_name, title FROM persons"
echo
echo "== plain SQL in the sqlite3 shell (page of 20 + count; LIKE for the searches)"
floor "unfiltered, by last_name, page 2" \
  "$page ORDER BY last_name, id LIMIT 20 OFFSET 20; SELECT COUNT(*) FROM persons;"
floor "search ann (LIKE)" \
  "$page WHERE full_name LIKE '%ann%' OR email LIKE '%ann%' ORDER BY full_name LIMIT 20; \
   SELECT COUNT(*) FROM persons WHERE full_name LIKE '%ann%' OR email LIKE '%ann%';"
floor "search anna quist (LIKE)" \
  "$page WHERE full_name LIKE '%anna%' AND full_name LIKE '%quist%' ORDER BY full_name LIMIT 20; \
   SELECT COUNT(*) FROM persons WHERE full_name LIKE '%anna%' AND full_name LIKE '%quist%';"
floor "tags or, page 2" \
  "$page WHERE id IN (SELECT person_id FROM person_tags WHERE tag_id IN ('$t1','$t2')) \
   ORDER BY full_name LIMIT 20 OFFSET 20; \
   SELECT COUNT(DISTINCT person_id) FROM person_tags WHERE tag_id IN ('$t1','$t2');"
floor "tags and" \
  "$page WHERE id IN (SELECT person_id FROM person_tags WHERE tag_id IN ('$t1','$t2') GROUP BY person_id \
   HAVING COUNT(*) = 2) ORDER BY full_name LIMIT 20; \
   SELECT COUNT(*) FROM (SELECT person_id FROM person_tags WHERE tag_id IN ('$t1','$t2') GROUP BY person_id \
   HAVING COUNT(*) = 2);"
floor "letter b" \
  "$page WHERE full_name LIKE 'b%' ORDER BY full_name LIMIT 20; SELECT COUNT(*) FROM persons WHERE full_name LIKE 'b%';"
floor "one person with its rows" \
  "SELECT * FROM persons WHERE id = '$person'; SELECT * FROM person_emails WHERE person_id = '$person'; \
   SELECT * FROM person_tags WHERE person_id = '$person'; SELECT * FROM person_organizations WHERE person_id = '$person'; \
   SELECT * FROM interactions WHERE person_id = '$person';"
