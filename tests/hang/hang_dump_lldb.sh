#!/usr/bin/env bash
# The stand-in game stops answering its window for a while: the dump of the hang must open in
# lldb, an independent reader, and list the stuck thread; the game must run on to its normal exit.
# The game answers again until the recovery line, however long the dump took under load.
set -u
build="$1"
work="$build/e2e/hang_dump_lldb"
rm -rf "$work" && mkdir -p "$work"
cp "$build/bin/zk_host.exe" "$build/bin/ZK_CrashLog.asi" "$build/bin/ZK_CrashDump.exe" "$work/"
printf '[travamento]\r\nSegundos=2\r\n' >"$work/ZK_CrashLog.ini"
cd "$work"

ZK_WINE_GRAPHICS=null timeout 200 "$build/wine-run.sh" zk_host.exe window 1500 stall 6000 \
  pump-until "o jogo voltou a responder apos" 120000 exit 0 >host.out 2>&1
status=$?
[ "$status" = 0 ] || { echo "game exit status $status, expected 0"; cat host.out; exit 1; }
thread=$(sed -n 's/^host: window ok (thread \([0-9]*\).*/\1/p' host.out | tr -d '\r')
[ -n "$thread" ] || { echo "no window"; cat host.out; exit 1; }

shopt -s nullglob
dumps=(ZK_CrashLog_*.dmp)
[ "${#dumps[@]}" = 1 ] || { echo "expected one dump, found ${#dumps[@]}"; cat ZK_CrashLog.log; exit 1; }
timeout 120 lldb-16 --batch -c "${dumps[0]}" -o "thread list" >lldb.out 2>&1 ||
  { echo "lldb could not read ${dumps[0]}"; cat lldb.out; exit 1; }
tid=$(printf 'tid = 0x%04x,' "$thread")
grep -q "$tid" lldb.out || { echo "stuck thread $thread ($tid) not in the dump"; cat lldb.out; exit 1; }
grep -q 'o jogo voltou a responder apos' ZK_CrashLog.log || { echo "no recovery line"; cat ZK_CrashLog.log; exit 1; }
exit 0
