#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when they are all present.
set -euo pipefail
pkgs=(build-essential cmake ninja-build ccache git pkg-config
  nlohmann-json3-dev libfmt-dev libre2-dev libssl-dev libcurl4-openssl-dev libarchive-dev
  libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsimdjson-dev rapidjson-dev openssh-server openssh-client openssl)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
