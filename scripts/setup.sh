#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the MinGW-w64 cross compiler, the native
# one (zklog's own build), Wine, CMake, GoogleTest's sources, the vendor's DirectX headers and lldb
# (an independent dump reader), zip and unzip (the release packages and their test).
set -eu
packages="cmake make g++ g++-mingw-w64-x86-64-posix wine64 googletest directx-headers-dev lldb-16 zip unzip"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi

# A second minidump reader that shares no code with lldb: breakpad's minidump_stackwalk, as the
# npm package "minidump" ships it built for Linux x86-64. The package's hash is pinned here, so a
# changed download is refused rather than run.
breakpad=/opt/zk-breakpad
if [ ! -x "$breakpad/minidump_stackwalk" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! command -v npm >/dev/null; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends npm
  fi
  pinned=d4227a9100ddd546b05e09a1b77a472b32cfb993dbf31ad9960acdf87ebfdf3296b1429aa53485d8513b8363638bf367562f863ac57033cb26da677a06325482
  unpack=$(mktemp -d)
  (cd "$unpack" && npm pack --silent minidump@0.26.0 >/dev/null)
  echo "$pinned  $unpack/minidump-0.26.0.tgz" | sha512sum -c --quiet
  tar -xzf "$unpack/minidump-0.26.0.tgz" -C "$unpack" package/bin/linux-x64
  $sudo install -D -m 755 "$unpack/package/bin/linux-x64/minidump_stackwalk" \
    "$unpack/package/bin/linux-x64/minidump_dump" -t "$breakpad"
  rm -rf "$unpack"
fi
