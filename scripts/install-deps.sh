#!/usr/bin/env bash
# Installs everything the build, the program and the test suite need, from Debian 12's packages.
# Safe to run again: apt skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  protobuf-compiler libprotobuf-dev
  libasio-dev libssl-dev openssl
  libspdlog-dev libfmt-dev
  libwxgtk3.2-dev fonts-wqy-microhei fonts-noto-color-emoji
  libgtest-dev googletest
  clang libclang-rt-14-dev
  shadowsocks-libev trojan
  curl git python3 procps iproute2 util-linux
  xvfb xauth icewm openbox xdotool x11-utils imagemagick
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian packages ship their servers as enabled system services; the tests start their own.
for svc in shadowsocks-libev trojan; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
exit 0
