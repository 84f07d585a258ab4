#!/bin/sh
# A stand-in for a Claude Code session over stream-JSON that answers the message "burst N" with
# one reply of N text deltas, numbered "00000" on (modulo 100000), written at once, and any other
# message with an echo. Control requests are answered with success.
n=0
field() { printf '%s' "$2" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
while IFS= read -r line; do
  case $line in
    *'"type":"control_request"'*)
      printf '{"type":"control_response","response":{"subtype":"success","request_id":"%s","response":{}}}\n' \
        "$(field request_id "$line")" ;;
    *'"type":"user"'*)
      n=$((n + 1))
      [ $n = 1 ] && printf '{"type":"system","subtype":"init","model":"fake","permissionMode":"default"}\n'
      text=$(field content "$line")
      id=msg_$n
      printf '{"type":"stream_event","event":{"type":"message_start","message":{"id":"%s","model":"fake"}}}\n' "$id"
      printf '{"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}}\n'
      case $text in
        'burst '*)
          awk -v n="${text#burst }" 'BEGIN { for (i = 0; i < n; i++) printf "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"%05d\"}}}\n", i % 100000 }'
          reply=burst ;;
        *)
          reply="echo: $text"
          printf '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"%s"}}}\n' "$reply" ;;
      esac
      printf '{"type":"assistant","message":{"id":"%s","model":"fake","content":[{"type":"text","text":"%s"}]}}\n' "$id" "$reply"
      printf '{"type":"result","subtype":"success","result":"%s","total_cost_usd":0}\n' "$reply" ;;
  esac
done
