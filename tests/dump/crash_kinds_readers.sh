#!/usr/bin/env bash
# One case of the crash-kind table: the Windows program ends the stand-in game, checks the dump's
# exception stream against the log and names the thread, the code and the module of the first
# frame. Then two readers that share no code with the writer or with each other open the dump:
# lldb must stop that thread on that exception with its first frame in that module, and breakpad's
# minidump_stackwalk must find the same crashing thread (by id, through minidump_dump's thread
# list) with the same first module.
# Arguments: the build folder, the dump_kinds_tests program, the gtest name of the case.
set -u
build=$1
program=$2
test=$3
breakpad=/opt/zk-breakpad

ZK_WINE_GRAPHICS=null "$build/wine-run.sh" "$program" --gtest_filter="$test" || exit 1
folder="$build/e2e/${test//\//_}"
[ -f "$folder/readers_expect.txt" ] || { echo "FAIL: the case left no expectation"; exit 1; }
read -r name thread code module caller <"$folder/readers_expect.txt"
dump="$folder/$name"
tid=$(printf '%x' "$thread")
fail=0

# lldb: "thread #N: tid = 0x..., 0x... module`symbol, stop reason = Exception 0x... encountered
# at address 0x...". Module names are compared without case (Windows spells KERNELBASE.dll).
lldb=$(timeout 120 lldb-16 --batch -c "$dump" -o "thread list" 2>&1) ||
  { echo "$lldb"; echo "FAIL: lldb could not open $dump"; exit 1; }
echo "--- lldb"
echo "$lldb"
stopped=$(grep -Ei "tid = 0x0*${tid}[^0-9a-f]" <<<"$lldb" || true)
[ -n "$stopped" ] || { echo "FAIL: lldb lists no thread 0x$tid"; fail=1; }
grep -Eiq "stop reason = Exception 0x0*${code} encountered" <<<"$stopped" ||
  { echo "FAIL: lldb does not stop thread 0x$tid on exception 0x$code"; fail=1; }
# Frame 0 ends with the module's name alone when lldb has no symbol for it.
frame0=${stopped%%, stop reason*}
grep -Eiq " ${module//./\\.}(\`|\+|$)" <<<"$frame0" ||
  { echo "FAIL: lldb's first frame of thread 0x$tid is not in $module: $frame0"; fail=1; }

# breakpad, without symbols: the machine-readable form names the crash and the crashing thread's
# index, and its frames as "thread|frame|module|..."; minidump_dump gives that index's thread id.
if [ ! -x "$breakpad/minidump_stackwalk" ]; then
  echo "SKIP breakpad: $breakpad/minidump_stackwalk is missing (scripts/setup.sh installs it)"
  exit $fail
fi
walk=$(timeout 120 "$breakpad/minidump_stackwalk" -m "$dump" 2>/dev/null) ||
  { echo "FAIL: minidump_stackwalk could not read $dump"; exit 1; }
# minidump_dump ends with status 1 for any stream it cannot take apart (Wine's memory list of
# 11,000 overlapping blocks is one): its thread list is read all the same.
raw=$(timeout 120 "$breakpad/minidump_dump" "$dump" 2>/dev/null)
echo "--- minidump_stackwalk -m (crash, crashing thread)"
crash=$(grep '^Crash|' <<<"$walk" || true)
echo "$crash"
index=${crash##*|}
grep -E "^${index}\|" <<<"$walk" | head -8
[ -n "$crash" ] && [ -n "$index" ] || { echo "FAIL: breakpad finds no crash"; fail=1; }
# Thread ids in the thread list, in order; the crashing thread is the one at `index`.
ids=$(awk '/^MDRawThread/ { inside = 1 } inside && /thread_id/ { print $3; inside = 0 }' <<<"$raw")
[ -n "$ids" ] || { echo "FAIL: minidump_dump lists no thread"; fail=1; }
crashed=$(sed -n "$((index + 1))p" <<<"$ids")
echo "breakpad's crashing thread: index $index, id $crashed"
[ "$((crashed))" = "$thread" ] ||
  { echo "FAIL: breakpad's crashing thread is $crashed, not $thread"; fail=1; }
first=$(grep -E "^${index}\|0\|" <<<"$walk" | cut -d'|' -f3)
[ "${first,,}" = "${module,,}" ] ||
  { echo "FAIL: breakpad's first frame is in '$first', not $module"; fail=1; }
# A code raised through the system opens in its RaiseException: the game's caller follows at once.
callers=$(grep -E "^${index}\|[0-3]\|" <<<"$walk" | cut -d'|' -f3)
grep -Fixq "$caller" <<<"$callers" ||
  { echo "FAIL: breakpad's first frames do not reach $caller"; fail=1; }
# The walk goes on from the game's frame into its caller, as the log's stack does: the dump holds
# the stack of the crash, not one that the system's way to the end has since written over.
at=$(grep -E "^${index}\|[0-3]\|" <<<"$walk" |
  awk -F'|' -v m="${caller,,}" 'tolower($3) == m { print $2; exit }')
next=""
[ -n "$at" ] && next=$(grep -E "^${index}\|$((at + 1))\|" <<<"$walk" | cut -d'|' -f3)
case "${next,,}" in
  "" | ntdll.dll | kernelbase.dll | kernel32.dll | zk_crashlog.asi)
    echo "FAIL: breakpad's walk stops after $caller (next frame: '$next')"; fail=1 ;;
esac
exit $fail
