#!/bin/sh
# A stand-in for the claude program's sign-in check, `claude auth status`, which prints the
# sign-in state as a JSON object and exits with 1 when signed out. STANDIN_CLAUDE_AUTH picks the
# answer: "in", "out", "silent" (prints nothing), "hang" (never answers) or "leave" (exits with 3
# at once, leaving a child that holds its error output; the child's id goes to the file
# STANDIN_CLAUDE_CHILD names). When
# STANDIN_CLAUDE_COUNT names a file, each run adds a line to it.
[ -n "$STANDIN_CLAUDE_COUNT" ] && echo "$*" >> "$STANDIN_CLAUDE_COUNT"
if [ $# -ne 2 ] || [ "$1" != auth ] || [ "$2" != status ]; then
  echo "error: unknown command: $*" >&2
  exit 2
fi
case "$STANDIN_CLAUDE_AUTH" in
  in) printf '{\n  "loggedIn": true,\n  "authMethod": "claude.ai",\n  "apiProvider": "firstParty"\n}\n' ;;
  out) printf '{\n  "loggedIn": false,\n  "authMethod": "none",\n  "apiProvider": "firstParty"\n}\n'; exit 1 ;;
  silent) exit 0 ;;
  hang) exec sleep 3600 ;;
  leave) sleep 600 >/dev/null & echo $! > "$STANDIN_CLAUDE_CHILD"; exit 3 ;;
  *) echo "standin_claude: STANDIN_CLAUDE_AUTH is not set" >&2; exit 3 ;;
esac
