#!/usr/bin/env bash
# Installs what the build and the tests need from Debian's packages: the test
# and benchmark libraries, the argument parser, clang (the second compiler
# the tests are built with, with its libFuzzer runtime for the fuzz targets),
# pkg-config (for the install check), and the real peers the
# interoperability tests run (lrzsz, C-Kermit, G-Kermit, socat), and for
# the Python package its test runner, pyserial and venv with pip.
# With --build-only, just what building the command needs.
set -euo pipefail
packages=(cmake g++ libcli11-dev)
if [ "${1:-}" != "--build-only" ]; then
  packages+=(clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev lrzsz ckermit gkermit socat
    python3 python3-pytest python3-serial python3-venv python3-pip python3-setuptools)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
