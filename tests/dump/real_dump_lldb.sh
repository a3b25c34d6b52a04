#!/usr/bin/env bash
# Writes real dumps with ZK_CrashDump and the system's dbghelp (the Windows tests check the files
# themselves), then has lldb open each: it must load, list the game's threads with the faulting
# one stopped on the access violation, and list the game's modules.
# Arguments: the build folder, the dump_real_tests program, then the test names to run.
set -eu
build=$1
program=$2
shift 2
fail=0
for test in "$@"; do
  echo "=== $test"
  if ! "$build/wine-run.sh" "$program" --gtest_filter="$test"; then
    fail=1
    continue
  fi
  folder="$build/e2e/$test"
  read -r thread address name < "$folder/lldb_expect.txt"
  out=$(lldb-16 --batch -c "$folder/$name" -o "thread list" -o "image list" 2>&1) || {
    echo "$out"; echo "FAIL: lldb could not open $folder/$name"; fail=1; continue; }
  echo "$out"
  tid=$(printf '%x' "$thread")
  threads=$(grep -c "thread #[0-9]*: tid = " <<<"$out" || true)
  [ "$threads" -ge 2 ] || { echo "FAIL: lldb lists $threads threads, expected the game's"; fail=1; }
  grep -Eiq "tid = 0x0*${tid}[^0-9a-f].*stop reason = Exception 0xc0000005 encountered at address 0x0*${address}\$" <<<"$out" ||
    { echo "FAIL: thread 0x$tid is not stopped on 0xc0000005 at 0x$address"; fail=1; }
  grep -q "zk_host.exe" <<<"$out" || { echo "FAIL: zk_host.exe is not in the image list"; fail=1; }
  grep -qi "ntdll.dll" <<<"$out" || { echo "FAIL: ntdll.dll is not in the image list"; fail=1; }
done
exit $fail
