#!/usr/bin/env bash
# The inbox at scale: quorvella-seed fills a database with 100,000 persons,
# quorvella-seed-emails adds two Google accounts and 1,000,000 synchronised
# messages (senders drawn from the persons), then quorvella-server is started
# on a free loopback port and wrk (8 connections, keep-alive) runs each inbox
# URL; prints requests per second and the latency percentiles per URL.
#   bench/email_inbox.sh [build-dir] [sqlite|postgresql] [messages] [seconds]
# QV_SEEDED_DB=<file> reuses a SQLite database seeded before (copied, not changed);
# QV_KEEP_DB=<file> keeps a copy of the freshly seeded SQLite database there.
# QV_PG_DIR=<dir> keeps the PostgreSQL data folder there (seeded once, reused
# by later runs). PostgreSQL is vacuumed after seeding, as autovacuum would do
# after a bulk of inserts, so that index-only scans need no heap visits.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; backend=${2:-sqlite}; messages=${3:-1000000}; secs=${4:-10}
conns=8
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "email_inbox.sh: $tool is not installed" >&2; exit 1; }
done
for tool in quorvella-server quorvella-seed quorvella-seed-emails; do
  [ -x "$build/$tool" ] || { echo "email_inbox.sh: build $tool in $build first" >&2; exit 1; }
done

# A port nobody listens on nor has just left (a closed server's port lingers
# in TIME-WAIT, which PostgreSQL cannot bind), somewhere above `base` (below
# the ephemeral ports that outgoing connections take).
free_port() {
  local p=$(( $1 + RANDOM % 2000 ))
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || ss -tan 2>/dev/null | grep -q ":$p "; do p=$((p + 1)); done
  echo "$p"
}

home=$(mktemp -d /tmp/qv-inbox-bench.XXXXXX)
pid=; pgdir=
cleanup() {
  [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  [ -n "$pgdir" ] && { scripts/pg-test-server stop "$pgdir" || true; rm -rf "$pgdir"; }
  [ -n "${keep_pg:-}" ] && { scripts/pg-test-server stop "$keep_pg" || true; }
  rm -rf "$home"
}
trap cleanup EXIT
data="$home/Documents/Quorvella"
mkdir -p "$home/.quorvella" "$data"
env_vars=(HOME="$home")
if [ "$backend" = postgresql ]; then
  if [ -n "${QV_PG_DIR:-}" ]; then
    keep_pg=$QV_PG_DIR; pgdir_run=$keep_pg
    [ -d "$keep_pg" ] || { mkdir -p "$keep_pg"; chmod 755 "$keep_pg"; }
  else
    pgdir=$(mktemp -d /tmp/qv-pg.XXXXXX); chmod 755 "$pgdir"; pgdir_run=$pgdir
  fi
  pgport=$(free_port 24000)
  target=$(scripts/pg-test-server start "$pgdir_run" "$pgport")
  # A server's buffer cache as a PostgreSQL installation would size it (the
  # test server's default is 128 MB).
  psql=$(command -v psql || ls /usr/lib/postgresql/*/bin/psql | sort -V | tail -1)
  "$psql" "$target" -qc "ALTER SYSTEM SET shared_buffers = '1GB'"
  scripts/pg-test-server stop "$pgdir_run"
  pgport=$(free_port 24000)
  target=$(scripts/pg-test-server start "$pgdir_run" "$pgport")
  env_vars+=(DATABASE_TYPE=postgresql DB_HOST=127.0.0.1 DB_PORT="$pgport" DB_NAME=postgres DB_USER=postgres)
  seeded=
  [ -n "${keep_pg:-}" ] && [ -f "$keep_pg/.seeded" ] && seeded=pg
else
  # No backup of the large file and no release check while measuring.
  printf 'database:\n  type: sqlite\nbackup:\n  enabled: false\napp:\n  check_for_updates: false\n' \
    > "$home/.quorvella/config.yaml"
  target="$data/quorvella.db"
  seeded=${QV_SEEDED_DB:-}
fi

if [ "$seeded" = pg ]; then
  echo "== using the seeded PostgreSQL data in $keep_pg"
elif [ -n "$seeded" ] && [ -f "$seeded" ]; then
  echo "== using the seeded database $seeded"
  cp "$seeded" "$target"
else
  echo "== seeding persons ($backend)"
  t0=$(date +%s)
  env "${env_vars[@]}" "$build/quorvella-seed" "$target" >/dev/null
  echo "== seeding $messages messages"
  env "${env_vars[@]}" "$build/quorvella-seed-emails" --messages "$messages" "$target"
  echo "   seeding took $(( $(date +%s) - t0 )) s"
  [ "$backend" = sqlite ] && [ -n "${QV_KEEP_DB:-}" ] && cp "$target" "$QV_KEEP_DB"
  if [ "$backend" = postgresql ]; then
    "$psql" "$target" -qc 'VACUUM ANALYZE'
    [ -n "${keep_pg:-}" ] && touch "$keep_pg/.seeded"
  fi
fi

port=$(free_port 18700)
env "${env_vars[@]}" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$home/server.log" >&2; exit 1; }
  sleep 0.1
done

urls=(
  "/emails"
  "/emails?page=200"
  "/emails/table?q=invoice"
  "/emails/table?folder=sent"
  "/emails/table?label=Label_7&unread_only=true"
)
threads=$(( conns < $(nproc) ? conns : $(nproc) ))
results=()
for u in "${urls[@]}"; do
  code=$(curl -s -o "$home/page.html" -w '%{http_code}' "http://127.0.0.1:$port$u")
  if [ "$code" != 200 ]; then
    echo "!! GET $u answered $code" >&2; head -c 400 "$home/page.html" >&2; echo >&2
    results+=("$(printf '%-48s %10s' "$u" "HTTP $code")")
    continue
  fi
  shown=$(grep -o 'class="muted email-count">[^<]*' "$home/page.html" | head -1 | sed 's/.*">//')
  out=$(wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$u")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p90=$(awk '$1 == "90%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" | tr -s ' ' | paste -sd ';' - || true)
  results+=("$(printf '%-48s %10s %9s %9s %9s  %s %s' "$u" "$rps" "$p50" "$p90" "$p99" "$shown" "$errors")")
done

echo
echo "== $backend, $messages messages: wrk $conns connections, $threads threads, ${secs}s per URL, keep-alive"
printf '%-48s %10s %9s %9s %9s  %s\n' URL req/s p50 p90 p99 "list shows"
printf '%s\n' "${results[@]}"
