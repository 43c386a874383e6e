#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libssl-dev
  clang libclang-rt-14-dev
  # independent peers the interop tests compare against
  openssl rsync qemu-utils fdisk ntfs-3g attr acl cabextract gcab xorriso sg3-utils
  # the wizard and its platform: forms, disk folders, hives, rule file
  libhivex-dev libpugixml-dev qt6-base-dev qt6-qpa-plugins libqt6test6
  libfuse3-dev fuse3 libhivex-bin libwin-hivex-perl fusefat dosfstools mtools
  syslinux-common python3-pefile python3-cryptography libcdio-utils
  # the wizard in a real X window: the server and its XTest keyboard
  xvfb libx11-dev libxtst-dev
  # the viewer the wizard starts for its instructions: the desktop's opener,
  # and a small text editor it finds for plain text (file tells it the type)
  xdg-utils mousepad file
  # the windows on a test's X server, listed (xwininfo)
  x11-utils
  e2fsprogs util-linux iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
