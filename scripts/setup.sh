#!/bin/bash
# Installs everything the build and the tests need on a fresh Debian machine,
# and unpacks the armhf static libraries the image links (without installing
# them or anything they depend on). Safe to run again: it does nothing when
# the work is already done.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/build/deps"
stamp="$deps/.setup-v3"
[ -f "$stamp" ] && exit 0

packages=(
  clang-19 lld-19 llvm-19 libclang-rt-19-dev cmake ninja-build ccache python3
  qemu-system-arm device-tree-compiler
  libgtest-dev libfdt-dev zlib1g-dev libzstd-dev liblz4-dev liblzma-dev
  # the real-peer tests' tools (coreutils brings base64 and cksum)
  cpio gzip bzip2 xz-utils lzop lz4 zstd openssl coreutils fdisk gdisk
  # ext4 images and journals made and checked on the host
  e2fsprogs acl
  # the network boot cases read the recorded frames back
  tcpdump
)
sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
  need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  $sudo apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# armhf static libraries for the image: downloaded and unpacked, not installed.
mkdir -p "$deps/armhf-debs" "$deps/armhf"
( cd "$deps/armhf-debs"
  apt-get download libfdt-dev:armhf zlib1g-dev:armhf liblz4-dev:armhf 2>&1 | grep -v 'unsandboxed' || true
  for d in *.deb; do dpkg -x "$d" "$deps/armhf"; done )
mkdir -p "$deps/armhf-lib"
for lib in libfdt.a libz.a liblz4.a; do
  found=$(find "$deps/armhf" -name "$lib" -print -quit)
  [ -n "$found" ] || { echo "setup: $lib not found in the armhf packages" >&2; exit 1; }
  ln -sf "$found" "$deps/armhf-lib/$lib"
done
# Debian's static busybox for armhf, run by a boot test from an initramfs.
mkdir -p "$deps/busybox-deb"
( cd "$deps/busybox-deb"
  apt-get download busybox-static:armhf 2>&1 | grep -v 'unsandboxed' || true
  dpkg -x busybox-static_*.deb "$deps/busybox" )
[ -x "$deps/busybox/bin/busybox" ] || { echo "setup: busybox not found in busybox-static" >&2; exit 1; }
touch "$stamp"
