#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: the MinGW-w64 cross compiler, the native
# one (zklog's own build), Wine, CMake, GoogleTest's sources, the vendor's DirectX headers and lldb
# (an independent dump reader); llvm for the symbolizer's PDB reading and MSVC name undecorating,
# clang and lld to link a test module with a PDB.
set -eu
packages="cmake make g++ g++-mingw-w64-x86-64-posix wine64 googletest directx-headers-dev lldb-16 zip llvm clang lld"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi
