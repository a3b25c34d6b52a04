#!/usr/bin/env bash
# The package target of a fresh build folder builds only what the two zips ship: afterwards the
# build's bin folder holds the deliverables, their symbols and zklog.exe, and no test, benchmark
# or stand-in (configuring makes some empty folders there); each zip holds exactly its files.
# Arguments: the source folder, the folder to configure and build in (emptied first).
set -u
source=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
cmake -S "$source" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.out" 2>&1 ||
  { echo "configure failed"; cat "$work/configure.out"; exit 1; }
cmake --build "$work" --target package -j4 >"$work/package.out" 2>&1 ||
  { echo "the package target failed"; tail -n 40 "$work/package.out"; exit 1; }

fail=0
expect() { # what, expected names, actual names (each sorted here)
  set -- "$1" "$(LC_ALL=C sort <<<"$2")" "$(LC_ALL=C sort <<<"$3")"
  [ "$2" = "$3" ] || { printf 'FAIL: %s\nexpected:\n%s\nfound:\n%s\n' "$1" "$2" "$3"; fail=1; }
}
expect "the build's bin folder after the package target alone" \
  "$(printf '%s\n' ZK_CrashDump.exe ZK_CrashDump.exe.debug ZK_CrashDump.pdb ZK_CrashLog.asi \
     ZK_CrashLog.asi.debug ZK_CrashLog.pdb zklog.exe)" \
  "$(cd "$work/bin" && find . -type f | sed 's|^\./||')"
version=$(sed -n 's/^project(ZK_CrashLog VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
names() { unzip -Z1 "$1"; }
expect "the players' zip" "$(printf '%s\n' LEIAME.txt ZK_CrashDump.exe ZK_CrashLog.asi \
  ZK_CrashLog.ini)" "$(names "$work/ZK_CrashLog-$version.zip")"
expect "the mod authors' zip" "$(printf '%s\n' LEIAME-autores.txt ZK_CrashDump.exe.debug \
  ZK_CrashDump.pdb ZK_CrashLog.asi.debug ZK_CrashLog.pdb zklog.exe)" \
  "$(names "$work/ZK_CrashLog-$version-simbolos.zip")"
[ $fail -eq 0 ] && rm -rf "$work"
exit $fail
