#!/usr/bin/env bash
# The stand-in game crashes with an access violation; the dump it leaves must open in lldb, an
# independent reader, with the faulting thread stopped on the exception and the game's modules.
# Mode "helper" writes the dump through ZK_CrashDump.exe, "inprocess" from inside the game.
set -u
build="$1"
mode="$2"
work="$build/e2e/crash_dump_lldb_$mode"
rm -rf "$work" && mkdir -p "$work"
cp "$build/bin/zk_host.exe" "$build/bin/ZK_CrashLog.asi" "$work/"
[ "$mode" = helper ] && cp "$build/bin/ZK_CrashDump.exe" "$work/"
cd "$work"

timeout 200 "$build/wine-run.sh" zk_host.exe waitlog "gancho MessageBoxA" 20000 end-av \
  >host.out 2>&1
status=$?
# Wine hands the shell the low byte of the exit code: 5 for 0xC0000005.
[ "$status" = 5 ] || { echo "game exit status $status, expected 5"; cat host.out; exit 1; }

shopt -s nullglob
dumps=(ZK_CrashLog_*.dmp)
[ "${#dumps[@]}" = 1 ] || { echo "expected one dump, found ${#dumps[@]}"; cat ZK_CrashLog.log; exit 1; }
timeout 120 lldb-16 --batch -c "${dumps[0]}" -o "thread list" -o "image list" >lldb.out 2>&1 ||
  { echo "lldb could not read ${dumps[0]}"; cat lldb.out; exit 1; }
fail=0
grep -q 'zk_host.exe`(anonymous namespace)::EndWithAccessViolation' lldb.out &&
  grep -q 'stop reason = Exception 0xc0000005' lldb.out || { echo "no faulting thread"; fail=1; }
grep -q 'ZK_CrashLog.asi' lldb.out || { echo "plug-in module missing"; fail=1; }
[ "$fail" = 0 ] || cat lldb.out
exit $fail
