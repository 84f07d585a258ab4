#!/bin/sh
# A stand-in for an agent's own terminal UI (claude, codex, tandril): writes how it was started
# to $STANDIN_TUI_LOG (its name, each argument, its folder, then its environment, one a line),
# prints "tui ready" and echoes what it is typed until its terminal ends.
log="${STANDIN_TUI_LOG:?STANDIN_TUI_LOG is not set}"
{
  echo "name=$(basename "$0")"
  for a in "$@"; do echo "arg=$a"; done
  echo "pwd=$(pwd)"
  env | sed 's/^/env=/'
} > "$log.tmp" && mv "$log.tmp" "$log"
echo "tui ready"
exec cat
