#!/usr/bin/env bash
# Installs the cross toolchain, Wine, Xvfb, the libraries the build needs and the debugger the hang soak uses; skips what is there.
set -euo pipefail

need=(g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 libz-mingw-w64-dev
      cmake ninja-build googletest wine wine32:i386 xvfb xauth binutils python3 procps gdb
      cups printer-driver-cups-pdf libcups2:i386 poppler-utils)

missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
