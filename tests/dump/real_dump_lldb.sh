#!/usr/bin/env bash
# Writes a real dump of a stand-in game with ZK_CrashDump and the system's dbghelp (the Windows
# test checks the file itself), then has lldb open it: it must load, list the game's threads with
# the faulting one stopped on the access violation, and list the game's modules.
# Arguments: the build folder, the dump_real_tests program.
set -eu
build=$1
program=$2
test=RealDump.MediumDumpOfAGameWithItsSavedException
"$build/wine-run.sh" "$program" --gtest_filter="$test"
folder="$build/e2e/$test"
dump="$folder/ZK_CrashLog_20260102_030405.dmp"
read -r thread address < "$folder/lldb_expect.txt"

out=$(lldb-16 --batch -c "$dump" -o "thread list" -o "image list" 2>&1) || {
  echo "$out"; echo "FAIL: lldb could not open $dump"; exit 1; }
echo "$out"
fail=0
tid=$(printf '0x%x' "$thread")
threads=$(grep -c "thread #[0-9]*: tid = " <<<"$out" || true)
[ "$threads" -ge 2 ] || { echo "FAIL: lldb lists $threads threads, expected the game's (>= 2)"; fail=1; }
grep -Eiq "tid = 0x0*${tid#0x}[^0-9a-f].*0x0*${address}.*stop reason = Exception 0xc0000005" <<<"$out" ||
  { echo "FAIL: the faulting thread $tid is not stopped on 0xc0000005 at 0x$address"; fail=1; }
grep -q "zk_host.exe" <<<"$out" || { echo "FAIL: zk_host.exe is not in the image list"; fail=1; }
grep -qi "ntdll.dll" <<<"$out" || { echo "FAIL: ntdll.dll is not in the image list"; fail=1; }
exit $fail
