#!/usr/bin/env bash
# Installs the Debian packages that building and testing Ketterow needs,
# asking apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  zlib1g-dev libssl-dev libmd-dev libacl1-dev libsqlite3-dev libcrypt-dev
  iproute2 util-linux procps tzdata socat rsync
  python3 openssl ccache
  acl e2fsprogs btrfs-progs xfsprogs
  amanda-server
  libmotif-dev libxpm-dev xvfb xdotool imagemagick x11-utils
  xfonts-base xfonts-75dpi xfonts-100dpi
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
