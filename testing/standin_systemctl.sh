#!/bin/sh
# Stand-in for systemctl, user manager only: a unit exists when its file lies in the user's
# systemd folder, where the real manager looks first; starting fails as the real one does for a
# Type=exec unit whose program can't run. Every call is recorded, one line of words, in
# $SYSTEMCTL_LOG.
[ -n "$SYSTEMCTL_LOG" ] && printf '%s\n' "$*" >>"$SYSTEMCTL_LOG"
if [ "$1" != "--user" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
verb=$2 unit=$3
file=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/$unit
case $verb in
cat)
  if [ -f "$file" ]; then
    echo "# $file"
    cat "$file"
  else
    echo "No files found for $unit." >&2
    exit 1
  fi
  ;;
stop | start)
  if [ ! -f "$file" ]; then
    echo "Failed to $verb $unit: Unit $unit not loaded." >&2
    exit 5
  fi
  [ "$verb" = stop ] && exit 0
  program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$file" | tail -n 1)
  [ -x "$program" ] && exit 0
  echo "Job for $unit failed because the control process exited with error code." >&2
  echo "See \"systemctl --user status $unit\" and \"journalctl --user -xeu $unit\" for details." >&2
  exit 1
  ;;
*)
  echo "Unknown command verb $verb." >&2
  exit 1
  ;;
esac
