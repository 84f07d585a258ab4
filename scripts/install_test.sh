#!/usr/bin/env bash
# make install's rules, into a prefix of their own: exactly the program, its manual page and the
# node's user unit; the program runs from there, the page reads without a warning and man finds
# it, and the unit starts the program where it was installed.
#   install_test.sh <build folder> <source folder>
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/velna-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cmake --install "$build" --prefix "$prefix" >/dev/null

want="bin/velna
lib/systemd/user/velna-node.service
share/man/man1/velna.1"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$got" = "$want" ] || fail "installed files: $got"

[ "$("$prefix/bin/velna" version)" = "velna 0.6.1 linux/amd64" ] || fail "bin/velna version"

page=$prefix/share/man/man1/velna.1
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff: $warnings"
[ -z "$warnings" ] || fail "the manual page: $warnings"
[ "$(MANPATH=$prefix/share/man man -w velna)" = "$page" ] || fail "man doesn't find the page"

unit=$prefix/lib/systemd/user/velna-node.service
grep -qx "ExecStart=$prefix/bin/velna node serve" "$unit" ||
  fail "the unit starts $(grep '^ExecStart=' "$unit")"
grep -qx "WantedBy=default.target" "$unit" || fail "the unit isn't started at login"
echo ok
