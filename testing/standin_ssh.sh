#!/usr/bin/env bash
# Stands in for ssh where a real server can't be made to behave on cue. It records its
# arguments (one a line) in $STANDIN_SSH_ARGS when set, then acts as $STANDIN_SSH_MODE says:
#   refuse    the server refuses the key: ssh's message on stderr, exit 255
#   noisy     5000 bytes of stderr ending in "the end", exit 255
#   hang      never answers and never ends on its own
#   deaf      answers the first request (node.info), then reads on and answers nothing
#   pingerror answers the first request, then answers every request with an error
set -u
if [ -n "${STANDIN_SSH_ARGS:-}" ]; then printf '%s\n' "$@" > "$STANDIN_SSH_ARGS"; fi

id_of() {  # sets id to that of a JSON-RPC request line as the node client writes it
  id=${1#*\"id\":}
  id=${id%%,*}
  id=${id%%\}*}
}

case "${STANDIN_SSH_MODE:-}" in
  refuse)
    echo "root@127.0.0.1: Permission denied (publickey)." >&2
    exit 255 ;;
  noisy)
    head -c 4990 /dev/zero | tr '\0' 'x' >&2
    printf ' the end\n' >&2
    exit 255 ;;
  hang)
    exec sleep 3600 ;;
  deaf|pingerror)
    IFS= read -r line || exit 0
    id_of "$line"
    printf '{"jsonrpc":"2.0","id":%s,"result":{"name":"standin"}}\n' "$id"
    if [ "$STANDIN_SSH_MODE" = deaf ]; then exec cat > /dev/null; fi
    while IFS= read -r line; do
      id_of "$line"
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"no method"}}\n' "$id"
    done ;;
  *)
    echo "standin ssh: unknown mode ${STANDIN_SSH_MODE:-}" >&2
    exit 255 ;;
esac
