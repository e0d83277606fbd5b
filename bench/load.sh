#!/usr/bin/env bash
# Load test of the running server with wrk: starts quorvella-server on a free
# loopback port over a configured SQLite install in a temporary HOME, then
# reports requests per second and latency for each path.
#   bench/load.sh [build-dir] [connections] [seconds] [path...]
# QV_DB_FILE=<file> serves a copy of that SQLite database (a seeded one)
# instead of a new one; backups and the release check stay off either way.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; conns=${2:-32}; secs=${3:-10}; shift $(( $# > 3 ? 3 : $# )) || true
paths=("$@")
[ ${#paths[@]} -gt 0 ] || paths=(/health /api/stats)

home=$(mktemp -d /tmp/qv-bench.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/.quorvella" "$home/Documents/Quorvella"
printf 'database:\n  type: sqlite\nbackup:\n  enabled: false\napp:\n  check_for_updates: false\n' \
  > "$home/.quorvella/config.yaml"
[ -n "${QV_DB_FILE:-}" ] && cp "$QV_DB_FILE" "$home/Documents/Quorvella/quorvella.db"

port=18500
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
HOME="$home" "$build/quorvella-server" --port "$port" >"$home/server.log" 2>&1 &
pid=$!
# A large database may take a while to open (missing indexes are built first).
for _ in $(seq 600); do
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
# /api/stats counts four tables; make sure they exist for a bare install.
for t in persons organizations tags interactions; do
  sqlite3 "$home/Documents/Quorvella/quorvella.db" "CREATE TABLE IF NOT EXISTS $t (id INTEGER PRIMARY KEY)"
done

threads=$(( conns < $(nproc) ? conns : $(nproc) ))
for p in "${paths[@]}"; do
  echo "== GET $p ($conns connections, $threads threads, ${secs}s)"
  wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "http://127.0.0.1:$port$p" | \
    grep -E "Requests/sec|Latency|50%|99%|Non-2xx|Socket errors"
done
