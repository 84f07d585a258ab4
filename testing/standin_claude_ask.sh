#!/bin/sh
# A stand-in for a Claude Code session over stream-JSON that uses a tool: for each message it
# writes the message and its tool use to the transcript at $STANDIN_CLAUDE_TRANSCRIPT, as Claude
# Code does before it asks, then streams the tool use and asks for permission; once answered it
# ends the turn. Control requests are answered with success. The session id is the one given
# with --session-id or --resume.
session=
while [ $# -gt 0 ]; do
  case $1 in --session-id | --resume) session=$2; shift ;; esac
  shift
done
n=0
field() { printf '%s' "$2" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
while IFS= read -r line; do
  case $line in
    *'"type":"control_request"'*)
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' \
        "$(field request_id "$line")" ;;
    *'"type":"control_response"'*)
      printf '{"type":"assistant","message":{"id":"msg_%d_done","model":"fake","role":"assistant","content":[{"type":"text","text":"done %d"}]}}\n' "$n" "$n"
      printf '{"type":"result","subtype":"success","result":"done %d","total_cost_usd":0}\n' "$n" ;;
    *'"type":"user"'*)
      n=$((n + 1))
      [ $n = 1 ] && printf '{"type":"system","subtype":"init","model":"fake","permissionMode":"default","session_id":"%s"}\n' "$session"
      uuid=$(field uuid "$line")
      text=$(field content "$line")
      use='{"type":"tool_use","id":"toolu_'$n'","name":"Bash","input":{"command":"echo hi"}}'
      {
        printf '{"type":"user","uuid":"%s","sessionId":"%s","message":{"role":"user","content":"%s"}}\n' "$uuid" "$session" "$text"
        printf '{"type":"assistant","uuid":"a%d","parentUuid":"%s","sessionId":"%s","message":{"id":"msg_%d","role":"assistant","model":"fake","content":[%s]}}\n' "$n" "$uuid" "$session" "$n" "$use"
      } >> "$STANDIN_CLAUDE_TRANSCRIPT"
      printf '{"type":"assistant","message":{"id":"msg_%d","model":"fake","role":"assistant","content":[%s]}}\n' "$n" "$use"
      printf '{"type":"control_request","request_id":"ask-%d","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"toolu_%d","input":{"command":"echo hi"}}}\n' "$n" "$n" ;;
  esac
done
