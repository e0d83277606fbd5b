#!/usr/bin/env bash
# The AI chat page with 1,000 conversations and 100,000 messages: quorvella-ai-chat-bench
# fills a fresh SQLite database, serves the application in-process and prints the
# latencies of /ai-chat, /ai-chat/usage and /ai-chat/suggestions/pending-count.
#   bench/ai_chat_page.sh [build-dir] [conversations] [messages]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd); conversations=${2:-1000}; messages=${3:-100000}
[ -x "$build/quorvella-ai-chat-bench" ] || { echo "ai_chat_page.sh: build quorvella-ai-chat-bench first" >&2; exit 1; }
home=$(mktemp -d /tmp/qv-ai-chat-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT
# An installed program (no first-run redirect) in a HOME of its own.
mkdir -p "$home/.quorvella"
printf 'database:\n  type: sqlite\n' > "$home/.quorvella/config.yaml"
root=$PWD
(cd "$home" && HOME="$home" QUORVELLA_BASE_DIR="$root" \
  "$build/quorvella-ai-chat-bench" --conversations "$conversations" --messages "$messages" "$home/bench.db")
