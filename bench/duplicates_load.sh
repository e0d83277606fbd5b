#!/usr/bin/env bash
# Duplicate detection and merge-all on a large contact base. Seeds a SQLite
# install in a temporary HOME (quorvella-seed: 100,000 persons; then
# quorvella-seed-duplicates: a bucket of 5,000 persons sharing one last name
# with first names from the nickname table, and 2,000 exact duplicate pairs),
# then measures:
#   1. both detectors in process (quorvella-bench DuplicateDetectors, and
#      DuplicateGroupsForPage with what the page shows of every member);
#   2. GET /settings/duplicates on the running server (3 runs);
#   3. POST /settings/duplicates/merge-all while a client keeps asking for
#      /people, one request after another: the merge's time and the median and
#      90th percentile of /people during it.
#   bench/duplicates_load.sh [build-dir]
# QV_SEEDED_DB=<file> starts from a database quorvella-seed filled before (copied,
# not changed); QV_DISTINCT_BASE=0 keeps its names as seeded (quorvella-seed draws
# names from a short list, so nearly every seeded person is then an exact
# duplicate of another and merge-all merges tens of thousands).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
for tool in curl sqlite3; do
  command -v "$tool" >/dev/null || { echo "duplicates_load.sh: $tool is not installed" >&2; exit 1; }
done
for prog in quorvella-server quorvella-seed quorvella-seed-duplicates quorvella-bench; do
  [ -x "$build/$prog" ] || { echo "duplicates_load.sh: build $prog in $build first" >&2; exit 1; }
done

home=$(mktemp -d /tmp/qv-duplicates-bench.XXXXXX)
pid=; loader=
cleanup() {
  [ -n "$loader" ] && { kill "$loader" 2>/dev/null || true; wait "$loader" 2>/dev/null || true; }
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
db="$data/quorvella.db"

if [ -n "${QV_SEEDED_DB:-}" ] && [ -f "$QV_SEEDED_DB" ]; then
  echo "== copying the seeded database $QV_SEEDED_DB"
  cp "$QV_SEEDED_DB" "$db"
else
  echo "== seeding $db"
  HOME="$home" "$build/quorvella-seed" "$db"
fi
distinct=()
[ "${QV_DISTINCT_BASE:-1}" = 1 ] && distinct=(--distinct-base)
HOME="$home" "$build/quorvella-seed-duplicates" "${distinct[@]}" "$db"

echo
echo "== in process (quorvella-bench)"
QV_DUPLICATES_DB="$db" "$build/quorvella-bench" --benchmark_filter='Duplicate' 2>/dev/null | grep -E '^Duplicate'

port=18700
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$home" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 300); do
  curl -fs "$base/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
  sleep 0.1
done

echo
echo "== GET /settings/duplicates"
for run in 1 2 3; do
  curl -s -o "$home/page.html" -w "run $run: %{http_code} in %{time_total} s, %{size_download} bytes\n" \
    "$base/settings/duplicates"
done
groups=$(grep -c 'class="duplicate-group"' "$home/page.html" || true)
echo "exact groups on the page: $groups"

echo
echo "== POST /settings/duplicates/merge-all while /people is asked for, one request after another"
before=$(sqlite3 "$db" "SELECT COUNT(*) FROM persons")
(
  while :; do curl -s -o /dev/null -w '%{time_total}\n' "$base/people"; done
) >>"$home/people.times" 2>/dev/null &
loader=$!
sleep 1
: >"$home/people.times"
merge=$(curl -s -o "$home/merged.html" -w '%{http_code} in %{time_total} s' -X POST -d '' -H "Origin: $base" \
  "$base/settings/duplicates/merge-all")
kill "$loader" 2>/dev/null || true; wait "$loader" 2>/dev/null || true; loader=
after=$(sqlite3 "$db" "SELECT COUNT(*) FROM persons")
echo "merge-all: $merge; persons $before -> $after"
grep -o 'Merged [0-9]* groups\? ([0-9]* records\?' "$home/merged.html" | head -1 || true
sort -n "$home/people.times" | awk '{ t[NR] = $1 } END {
  if (NR == 0) { print "no /people answers during the merge"; exit }
  p90 = int(NR * 0.9); if (p90 < 1) p90 = 1
  printf "/people during the merge: %d answers, median %.1f ms, p90 %.1f ms, max %.1f ms\n",
    NR, 1000 * t[int((NR + 1) / 2)], 1000 * t[p90], 1000 * t[NR] }'
