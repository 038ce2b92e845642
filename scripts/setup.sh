#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Does nothing when all of them are already there. Run as root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  android-libsparse-dev libtinyxml-dev zlib1g-dev libusb-1.0-0-dev
  clang libclang-rt-14-dev
  libzip-dev libsqlite3-dev nlohmann-json3-dev libpq-dev postgresql libcpp-httplib-dev
  libcurl4-openssl-dev openssl
  libsodium-dev libssl-dev minisign coreutils
  chromium chromium-driver python3-selenium
  umockdev libumockdev-dev
  gzip pigz tar libarchive-tools time python3 valgrind heaptrack iproute2
  help2man dpkg-dev systemd libsystemd-dev tmux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
