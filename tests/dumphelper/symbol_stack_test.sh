#!/usr/bin/env bash
# The helper's stack with symbols on a real crash: the stand-in game (DWARF 4, which Wine's symbol
# engine reads) crashes with the plug-in and the helper installed; after the dump, the helper's
# block names the crashing thread's frames, and each function and file:line is what addr2line
# gives for the same address of the same file.
# Arguments: the build folder.
set -u
build=$1
work="$build/e2e/symbol_stack"
rm -rf "$work" && mkdir -p "$work"
cp "$build/bin/zk_host.exe" "$build/bin/ZK_CrashLog.asi" "$build/bin/ZK_CrashDump.exe" "$work/"
# The block's longest time: a loaded test machine loads symbols slowly.
printf '[dump]\r\nPilhaComSimbolos=30\r\n' >"$work/ZK_CrashLog.ini"
(cd "$work" && timeout 300 "$build/wine-run.sh" zk_host.exe waitlog "gancho MessageBoxA" 20000 \
  exc-crash av >host.out 2>&1)
log="$work/ZK_CrashLog.log"
fail=0
grep -q "dump medio: GRAVADO " "$log" || { echo "FAIL: no dump"; cat "$log"; exit 1; }
block=$(awk '/\[ZK_CrashDump\] pilha com simbolos \(thread/ { on = 1; next }
             on && /\[ZK_CrashDump\]     #/ { sub(/^.*\[ZK_CrashDump\]     /, ""); print; next }
             on { exit }' "$log" | tr -d '\r')
header=$(grep -c "\[ZK_CrashDump\] pilha com simbolos (thread " "$log")
[ "$header" = 1 ] || { echo "FAIL: $header symbol block headings"; fail=1; }
# The block comes after the dump line: it never delays the dump.
awk '/dump medio: GRAVADO/ { dumped = 1 } /pilha com simbolos \(thread/ && !dumped { bad = 1 }
     END { exit bad }' "$log" || { echo "FAIL: the block came before the dump"; fail=1; }
echo "$block" | grep -Eq '^#00 zk_host\.exe\+0x[0-9A-F]+ Crash \(scenarios_exceptions\.cpp:[0-9]+\)$' ||
  { echo "FAIL: frame #00 is not the named crash"; fail=1; }
base=$(x86_64-w64-mingw32-objdump -p "$build/bin/zk_host.exe" | awk '/^ImageBase/ { print $2 }')
named=0
while read -r number frame function where; do
  [ -n "$where" ] || continue
  rva=${frame#zk_host.exe+0x}
  [ "$rva" != "$frame" ] || continue
  adjust=1
  [ "$number" = "#00" ] && adjust=0
  expected=$(x86_64-w64-mingw32-addr2line -f -s -e "$build/bin/zk_host.exe" \
    "$(printf '0x%x' $((0x$base + 0x$rva - adjust)))" | paste -sd' ' | sed -E 's/ \(discriminator [0-9]+\)$//')
  got="$function ${where//[()]/}"
  [ "$got" = "$expected" ] || { echo "FAIL: $number $frame: helper '$got', addr2line '$expected'"; fail=1; }
  named=$((named + 1))
done <<<"$block"
[ "$named" -ge 2 ] || { echo "FAIL: only $named frames of the game named"; fail=1; }
[ "$fail" = 0 ] || { echo "--- log:"; grep "ZK_CrashDump" "$log"; }
exit $fail
