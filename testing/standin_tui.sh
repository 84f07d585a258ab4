#!/bin/sh
# A stand-in for an agent's own terminal UI (claude, codex, tandril): writes how it was started
# to $STANDIN_TUI_LOG (its name, each argument, its folder, then its environment, one a line),
# prints "tui ready" and echoes what it is typed until its terminal ends.
#
# As claude on a session (--resume ID or --session-id ID) it runs on that session as Claude Code
# does: each line typed is a turn written to the session's transcript, the line as the user's
# entry and "tui: " and the line as the answer, each the child of the entry before it.
#
# As claude asked "auth status" (the node's sign-in check) it answers as Claude Code does, signed
# in, and records nothing.
if [ "$(basename "$0")" = claude ] && [ "$1" = auth ] && [ "$2" = status ]; then
  echo '{"loggedIn":true}'
  exit 0
fi
log="${STANDIN_TUI_LOG:?STANDIN_TUI_LOG is not set}"
{
  echo "name=$(basename "$0")"
  for a in "$@"; do echo "arg=$a"; done
  echo "pwd=$(pwd)"
  env | sed 's/^/env=/'
} > "$log.tmp" && mv "$log.tmp" "$log"

session=
if [ "$(basename "$0")" = claude ]; then
  while [ $# -gt 1 ]; do
    case $1 in --resume|--session-id) session=$2 ;; esac
    shift
  done
fi
echo "tui ready"
[ -n "$session" ] || exec cat

project="${CLAUDE_CONFIG_DIR:-$HOME/.claude}/projects/$(pwd -P | sed 's/[^A-Za-z0-9]/-/g')"
transcript="$project/$session.jsonl"
n=0
while IFS= read -r line; do
  line=$(printf '%s' "$line" | tr -d '\r')
  echo "$line"
  n=$((n + 1))
  parent=$(tail -n 1 "$transcript" 2>/dev/null | sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p')
  mkdir -p "$project"
  {
    printf '{"type":"user","uuid":"tui-u%s","parentUuid":"%s","sessionId":"%s",' "$n" "$parent" "$session"
    printf '"message":{"role":"user","content":"%s"}}\n' "$line"
    printf '{"type":"assistant","uuid":"tui-a%s","parentUuid":"tui-u%s","sessionId":"%s",' "$n" "$n" "$session"
    printf '"message":{"id":"msg_tui_%s","role":"assistant","model":"tui",' "$n"
    printf '"content":[{"type":"text","text":"tui: %s"}]}}\n' "$line"
  } >> "$transcript"
done
