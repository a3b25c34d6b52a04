#!/usr/bin/env bash
# Builds only what the demo needs (the two deliverables, zklog, the stand-in game and its script
# host), installs the add-on next to the stand-in game, runs the game into a crash, and shows the
# game's exit status, where the raw log is, zklog's summary of the run and the dump as lldb reads
# it with the symbols beside the binaries. Build output shows only when a step fails.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
mkdir -p build
steps="$root/build/demo-build.log"
: >"$steps"
quiet() { "$@" >>"$steps" 2>&1 || { cat "$steps"; echo "demo: failed: $*" >&2; exit 1; }; }

echo "== building the add-on and the stand-in game (output in build/demo-build.log)"
quiet scripts/setup.sh
quiet cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
export ZK_WINEPREFIX="$root/build/wineprefix"
build/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 & # a new Wine prefix is made while the build runs
prefix=$!
quiet cmake --build build -j"$(nproc)" --target ZK_CrashLog ZK_CrashDump zklog zk_host ScriptHookV
wait $prefix || true

demo="$root/build/demo"
rm -rf "$demo" && mkdir -p "$demo"
quiet cmake --install build --prefix "$demo"
# The mod authors' package beside the binaries: zklog.exe and the symbols lldb names frames with.
quiet cmake --install build --component simbolos --prefix "$demo"
cp build/bin/zk_host.exe build/bin/ScriptHookV.dll "$demo/"
cp testbed/scripthookv/demo.world "$demo/ScriptHookV.world"
cd "$demo"

echo "== the game runs with its script host for 5 s, then crashes (access violation)"
# cmd reports the whole 32-bit exit code; a Linux shell would see only its low byte.
status=$("$root/build/wine-run.sh" cmd /v:on /c \
  'zk_host.exe pre ScriptHookV.dll sleep 5000 exc-crash av >game.out 2>&1 & echo !errorlevel!' \
  2>/dev/null | tr -d '\r')
printf 'game exit status: 0x%08X\n' $((status & 0xFFFFFFFF))

echo "== the raw log: $demo/ZK_CrashLog.log ($(wc -l <ZK_CrashLog.log) lines)"
echo "== zklog --ultima ZK_CrashLog.log: the run summed up for a mod author"
"$root/build/wine-run.sh" zklog.exe --ultima ZK_CrashLog.log 2>/dev/null | tr -d '\r'

dump=$(ls ZK_CrashLog_*.dmp 2>/dev/null | tail -n 1)
if [ -n "$dump" ]; then
  echo "== $dump in lldb-16: the crashing thread (*) and its frames"
  # lldb 16 misreads GCC's DWARF 5 range lists in PE files and says so on each lookup; the
  # frames it prints are right.
  lldb-16 --batch -c "$dump" -o "thread list" -o "bt" 2>&1 |
    grep -v -e '^(lldb) target create' -e 'range extraction failed'
else
  echo "== no dump was written"
fi
echo "== files: build/demo (ZK_CrashLog.log${dump:+, $dump}, the symbols and zklog.exe)"
