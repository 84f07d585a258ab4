#!/bin/sh
# A git that never answers, as one does that waits on a network that is gone. Each run writes,
# in the folder STANDIN_GIT_DIR, a file named after its process id holding its arguments, its
# working folder and the two variables that keep git from asking for input; then one pid file
# for itself and one for the child it waits on, so that a test can see both were killed.
dir=${STANDIN_GIT_DIR:?STANDIN_GIT_DIR is not set}
printf '%s\n%s\n%s\n%s\n' "$*" "$(pwd)" "$GIT_TERMINAL_PROMPT" "$GIT_SSH_COMMAND" > "$dir/$$.run"
sleep 3600 &
echo $! > "$dir/$!.pid"
echo $$ > "$dir/$$.pid"
wait
