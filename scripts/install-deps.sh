#!/usr/bin/env bash
# Installs the Debian packages a make target needs, and nothing when they are all present:
#   install-deps.sh [build|test|bench]
# build: what the release binary needs to build and run. test: that and the tests' own: test
# libraries, groff and man for the manual page, and an OpenSSH server whose sshd the SSH tests
# start on 127.0.0.1 by themselves. bench: that and the benchmarks' libraries. No service is
# started or enabled by the install.
set -euo pipefail
build=(build-essential cmake ninja-build ccache git pkg-config openssh-client
  nlohmann-json3-dev libfmt-dev libre2-dev libssl-dev libcurl4-openssl-dev libarchive-dev)
testlibs=(libcpp-httplib-dev googletest libgtest-dev libgmock-dev openssl)
case "${1:-build}" in
build) pkgs=("${build[@]}") ;;
test) pkgs=("${build[@]}" "${testlibs[@]}" openssh-server groff-base man-db) ;;
bench) pkgs=("${build[@]}" "${testlibs[@]}" libbenchmark-dev libsimdjson-dev rapidjson-dev) ;;
*)
  echo "usage: $0 [build|test|bench]" >&2
  exit 2
  ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq

sshd=false
for p in "${missing[@]}"; do [ "$p" = openssh-server ] && sshd=true; done
policy=/usr/sbin/policy-rc.d
if $sshd && ! $sudo test -e "$policy"; then
  # While the packages go in, no service starts (the answer 101 means "not allowed").
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
if $sshd; then
  # The package enables its server at boot; the tests only need the program.
  $sudo systemctl disable --quiet ssh.service ssh.socket 2>/dev/null ||
    $sudo deb-systemd-helper disable ssh.service ssh.socket
fi
