#!/usr/bin/env bash
# Load test of the settings page on a large contact base: quorvella-seed
# (100,000 persons) and quorvella-seed-settings (500 tags in all with their
# links, 20,000 pending contacts, 5,000 AI conversations with their messages) fill a SQLite database, and bench/load.sh
# serves a copy of it and runs wrk on each tab, first with one connection
# (the time one user waits for the page), then with several.
#   bench/settings_load.sh [build-dir] [seconds] [connections]
# QV_SEEDED_DB=<file> uses a database both tools seeded before (it is copied,
# not changed); otherwise a new one is seeded and, with QV_KEEP_DB=<file>,
# kept there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}; secs=${2:-5}; conns=${3:-8}
for bin in quorvella-server quorvella-seed quorvella-seed-settings; do
  [ -x "$build/$bin" ] || { echo "settings_load.sh: build $bin in $build first" >&2; exit 1; }
done

db=${QV_SEEDED_DB:-}
if [ -z "$db" ]; then
  home=$(mktemp -d /tmp/qv-settings-seed.XXXXXX)
  trap 'rm -rf "$home"' EXIT
  db="$home/seeded.db"
  echo "== seeding $db"
  HOME="$home" "$build/quorvella-seed" "$db"
  "$build/quorvella-seed-settings" "$db"
  [ -n "${QV_KEEP_DB:-}" ] && cp "$db" "$QV_KEEP_DB"
fi

urls=(
  "/settings"
  "/settings?tab=tags"
  "/settings?tab=tags&sort=count&order=desc"
  "/settings?tab=pending"
  "/settings?tab=pending&pending_status=all&page=200"
  "/settings?tab=ai"
  "/settings?tab=org-types"
  "/settings?tab=ai-chat"
)
for c in 1 "$conns"; do
  QV_DB_FILE="$db" bench/load.sh "$build" "$c" "$secs" "${urls[@]}"
done
