#!/usr/bin/env bash
# scripts/symbolize.sh on a real crash log: the stand-in game crashes with the plug-in installed,
# then the log is symbolized with the build's symbols. The game's crashing frame and every frame
# of the plug-in's own get a function and a source line; a module named in another case is still
# found; frames of modules without symbols and all other lines are left exactly as they were;
# symbols from another build than the log's are not used.
# Arguments: the build folder, the source folder.
set -u
build=$1
source=$2
work="$build/e2e/symbolize"
rm -rf "$work" && mkdir -p "$work"
cp "$build/bin/zk_host.exe" "$build/bin/ZK_CrashLog.asi" "$work/"
printf '[dump]\r\nTipo=nenhum\r\n' >"$work/ZK_CrashLog.ini" # the log is what this test reads
# The crash waits for the end-of-process hook, which the supervisor thread installs.
(cd "$work" && timeout 120 "$build/wine-run.sh" zk_host.exe waitlog "gancho MessageBoxA" 20000 \
  exc-crash av >host.out 2>&1)
log="$work/ZK_CrashLog.log"
grep -q "FIM DO PROCESSO" "$log" ||
  { echo "the game left no end report"; cat "$work/host.out" "$log"; exit 1; }

rva=$(grep -m1 -oE '#[0-9]+ ZK_CrashLog\.asi\+0x[0-9A-F]+' "$log" | cut -d+ -f2)
[ -n "$rva" ] || { echo "no frame of the plug-in in the log"; exit 1; }
# The same frame as Windows would name the module, and a module nobody has symbols for.
printf '00:00:00.000 [t1]     #00 %s\n' "zk_crashlog.ASI+$rva" "outro.dll+0x1234" >>"$log"

out="$work/symbolized.log"
"$source/scripts/symbolize.sh" "$log" "$build/bin" >"$out" ||
  { echo "symbolize.sh failed"; exit 1; }
fail=0
named=' .+ \([A-Za-z0-9_]+\.(cpp|c|h):[0-9]+\)' # demangled names hold blanks and parentheses
check() { grep -Eq "$1" "$out" || { echo "FAIL: no line matches: $1"; fail=1; }; }
check "EXCECAO 0xC0000005 em zk_host\.exe\+0x[0-9A-F]+ Crash \(scenarios_exceptions\.cpp:[0-9]+\)"
check "#00 zk_crashlog\.ASI\+$rva$named\$"
check "#00 outro\.dll\+0x1234\$"
unnamed=$(grep -E '#[0-9]+ ZK_CrashLog\.asi\+0x[0-9A-F]+' "$out" |
  grep -Ev "ZK_CrashLog\.asi\+0x[0-9A-F]+$named")
[ -z "$unnamed" ] || { echo "FAIL: plug-in frames left without a name:"; echo "$unnamed"; fail=1; }
# Taking every added name out again must give back the log byte for byte.
frame='(?:zk_host\.exe|ZK_CrashLog\.asi|zk_crashlog\.ASI)\+0x[0-9A-F]+'
perl -pe "s/($frame) .+? \\(\\w+\\.(?:cpp|c|h):\\d+\\)/\\1/g" "$out" |
  cmp -s - "$log" || { echo "FAIL: symbolize.sh changed more than the named frames"; fail=1; }

# Symbols of another build (its time stamp is not the one the module list gives) name nothing.
other="$work/other_build.log"
sed -E 's/( KB  ts )[0-9A-F]{8}(  .*\\ZK_CrashLog\.asi)/\100000001\2/' "$log" >"$other"
grep -q ' ts 00000001  .*ZK_CrashLog\.asi' "$other" ||
  { echo "FAIL: no module list line for the plug-in"; fail=1; }
"$source/scripts/symbolize.sh" "$other" "$build/bin" >"$work/other.out" 2>"$work/other.err"
grep -q "ZK_CrashLog.asi.debug is from another build" "$work/other.err" ||
  { echo "FAIL: no warning about symbols of another build"; cat "$work/other.err"; fail=1; }
grep -Eq "ZK_CrashLog\.asi\+0x[0-9A-F]+$named" "$work/other.out" &&
  { echo "FAIL: symbols of another build named plug-in frames"; fail=1; }
grep -Eq "#00 zk_host\.exe\+0x[0-9A-F]+$named" "$work/other.out" ||
  { echo "FAIL: the game's frames lost their names"; fail=1; }

# No symbols anywhere: the log passes unchanged and one line says what was looked for, and where.
empty="$work/no_symbols"
mkdir -p "$empty"
"$source/scripts/symbolize.sh" "$log" "$empty" >"$work/none.out" 2>"$work/none.err"
cmp -s "$work/none.out" "$log" || { echo "FAIL: a log without symbols was changed"; fail=1; }
grep -qi "no module of the log has symbols here; looked for <module>\.debug.* zk_crashlog\.asi[ ;].*in: $empty" \
  "$work/none.err" || { echo "FAIL: no line on the symbols looked for"; cat "$work/none.err"; fail=1; }

[ "$fail" = 0 ] || { echo "--- symbolized log:"; grep -E '\+0x' "$out" | head -60; }
exit $fail
