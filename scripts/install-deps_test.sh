#!/usr/bin/env bash
# install-deps.sh with dpkg-query, apt-get and systemctl stood in for, each run in a mount
# namespace of its own whose /usr/sbin is empty (so that the system's policy-rc.d is neither seen
# nor touched): which packages each target installs, and that the SSH server the tests need is
# installed with services kept from starting and is not enabled at boot.
set -euo pipefail
script=$(cd "$(dirname "$0")" && pwd)/install-deps.sh
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: needs root and a mount namespace"
  exit 77
fi
dir=$(mktemp -d /tmp/velna-deps.XXXXXX)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
mkdir "$dir/bin"
# Nothing is installed, unless $INSTALLED says everything is.
cat >"$dir/bin/dpkg-query" <<'STUB'
#!/bin/sh
[ -n "$INSTALLED" ] && printf 'install ok installed' && exit 0
exit 1
STUB
# Records its words and, while installing, what the policy allows a service's start.
cat >"$dir/bin/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$LOG"
if [ "$1" = install ]; then
  if [ -x /usr/sbin/policy-rc.d ]; then
    /usr/sbin/policy-rc.d ssh start
    echo "policy-rc.d: $?" >>"$LOG"
  else
    echo "policy-rc.d: none" >>"$LOG"
  fi
fi
STUB
cat >"$dir/bin/systemctl" <<'STUB'
#!/bin/sh
echo "systemctl $*" >>"$LOG"
STUB
chmod +x "$dir/bin/"*

# Runs the script for a target; its log, then what is left in /usr/sbin.
run() {
  : >"$dir/log"
  LOG=$dir/log PATH=$dir/bin:$PATH unshare -m --propagation private bash -c \
    'mount -t tmpfs none /usr/sbin && "$0" "$@" && ls -A /usr/sbin >>"$LOG"' "$script" "$@"
  cat "$dir/log"
}

build=$(run build)
case $build in *openssh-server* | *googletest* | *systemctl* | *policy-rc.d:\ 101*)
  fail "make build installs what only the tests need: $build" ;;
esac
case $build in *"install -y -qq --no-install-recommends build-essential"*cmake*) ;;
*) fail "make build installs: $build" ;; esac

tests=$(run test)
for want in openssh-server googletest libgtest-dev cmake "policy-rc.d: 101" \
  "systemctl disable --quiet ssh.service ssh.socket"; do
  case $tests in *"$want"*) ;; *) fail "make test: no \"$want\" in: $tests" ;; esac
done
[ "$(tail -n 1 <<<"$tests")" = "systemctl disable --quiet ssh.service ssh.socket" ] ||
  fail "policy-rc.d is left behind: $tests"

bench=$(run bench)
case $bench in *libbenchmark-dev*) ;; *) fail "make bench: $bench" ;; esac
case $bench in *openssh-server*) fail "make bench installs an SSH server: $bench" ;; esac

[ -z "$(INSTALLED=1 run test)" ] || fail "with everything there, something ran"
rc=0
"$script" other 2>/dev/null || rc=$?
[ $rc = 2 ] || fail "an unknown target gives $rc"
echo ok
