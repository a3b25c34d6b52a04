#!/usr/bin/env bash
# The helper's stack with symbols for modules other than the DWARF-built game, one case a run:
#   pdb    the game calls zk_pdbcrash.dll (symbols in a PDB beside it, none in the image), which
#          writes to address 0: its two frames get the function and file:line that llvm-symbolizer
#          reads from the same PDB for the same addresses.
#   nopdb  the same crash without the PDB: the exported frame gets the export form, and no frame
#          of the module gets a source line.
#   many   the game crashes with a hundred more modules loaded: the block still names the crash.
# Each case prints the block's time ("pronta em N ms"), which README quotes.
# Arguments: the build folder, the case.
set -u
build=$1
case=$2
work="$build/e2e/symbol_stack_$case"
rm -rf "$work" && mkdir -p "$work"
cp "$build/bin/zk_host.exe" "$build/bin/ZK_CrashLog.asi" "$build/bin/ZK_CrashDump.exe" "$work/"
printf '[dump]\r\nPilhaComSimbolos=30\r\n' >"$work/ZK_CrashLog.ini"
verbs=()
case $case in
  pdb | nopdb)
    cp "$build/bin/zk_pdbcrash.dll" "$work/" || { echo "FAIL: no zk_pdbcrash.dll (clang, lld)"; exit 1; }
    [ "$case" = pdb ] && cp "$build/bin/zk_pdbcrash.pdb" "$work/"
    verbs=(call zk_pdbcrash.dll PdbModuleCrash) ;;
  many)
    cp -r "$build/bin/zk_many" "$work/"
    for dll in "$work"/zk_many/*.dll; do verbs+=(load "zk_many\\${dll##*/}"); done
    [ "${#verbs[@]}" = 200 ] || { echo "FAIL: $((${#verbs[@]} / 2)) modules in zk_many, not 100"; exit 1; }
    verbs+=(exc-crash av) ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
(cd "$work" && timeout 300 "$build/wine-run.sh" zk_host.exe waitlog "gancho MessageBoxA" 20000 \
  "${verbs[@]}" >host.out 2>&1)
log="$work/ZK_CrashLog.log"
fail=0
grep -q "dump medio: GRAVADO " "$log" || { echo "FAIL: no dump"; cat "$work/host.out" "$log"; exit 1; }
block=$(awk '/\[ZK_CrashDump\] pilha com simbolos \(thread/ { on = 1; next }
             on && /\[ZK_CrashDump\]     #/ { sub(/^.*\[ZK_CrashDump\]     /, ""); print; next }
             on { exit }' "$log" | tr -d '\r')
echo "--- block:"
echo "$block"
grep -o "pilha com simbolos: pronta em [0-9]* ms" "$log" ||
  { echo "FAIL: no time line for the block"; fail=1; }
frame() { # frame number -> its line of the block
  grep -E "^#$1 " <<<"$block"
}

# "function file:line" as llvm-symbolizer gives it for RVA (a return address looks up its call).
symbolizer() {
  local base
  base=$(x86_64-w64-mingw32-objdump -p "$work/zk_pdbcrash.dll" | awk '/^ImageBase/ { print $2 }')
  llvm-symbolizer --obj="$work/zk_pdbcrash.dll" "$(printf '0x%x' $((0x$base + 0x$1 - $2)))" |
    sed -n '1p;2s|^.*/\([^/]*:[0-9]*\):[0-9]*$|\1|p' | paste -sd' '
}

case $case in
  pdb)
    for number in 00 01; do
      read -r _ where function place <<<"$(frame "$number")"
      rva=${where#zk_pdbcrash.dll+0x}
      [ "$rva" != "$where" ] || { echo "FAIL: #$number is not in zk_pdbcrash.dll: $where"; fail=1; continue; }
      adjust=1
      [ "$number" = 00 ] && adjust=0
      expected=$(symbolizer "$rva" "$adjust")
      got="$function ${place//[()]/}"
      [ "$got" = "$expected" ] ||
        { echo "FAIL: #$number $where: helper '$got', llvm-symbolizer '$expected'"; fail=1; }
    done
    # The symbolizer agreeing is not enough: it must name these two functions.
    frame 00 | grep -Eq ' WriteThroughNull \(pdb_crash\.c:[0-9]+\)$' ||
      { echo "FAIL: #00 is not WriteThroughNull"; fail=1; }
    frame 01 | grep -Eq ' PdbModuleCrash \(pdb_crash\.c:[0-9]+\)$' ||
      { echo "FAIL: #01 is not PdbModuleCrash"; fail=1; } ;;
  nopdb)
    # A frame at or after the one export gets its offset from it, as WinDbg names a frame without
    # symbols; one before it stays bare. Windows' symbol engine gives this form itself; Wine's
    # knows an export at its first byte only, and the helper reads the export table.
    export=$(x86_64-w64-mingw32-objdump -p "$work/zk_pdbcrash.dll" | awk '/Export RVA/ { print $(NF - 2); exit }')
    for number in 00 01; do
      rva=$(frame "$number" | sed -nE "s/^#$number zk_pdbcrash\.dll\+0x([0-9A-F]+)( .*)?\$/\1/p")
      expected="#$number zk_pdbcrash.dll+0x$rva"
      [ -n "$rva" ] && [ $((0x$rva)) -ge $((0x$export)) ] &&
        expected+=" (PdbModuleCrash+0x$(printf '%X' $((0x$rva - 0x$export))))"
      [ -n "$rva" ] && [ "$(frame "$number")" = "$expected" ] ||
        { echo "FAIL: #$number is not '$expected' (export at 0x$export)"; fail=1; }
    done
    grep -E '^#[0-9]+ zk_pdbcrash\.dll\+' <<<"$block" | grep -E '\.c:[0-9]+\)$' &&
      { echo "FAIL: a source line without the PDB"; fail=1; } ;;
  many)
    loaded=$(grep -c "^host: load zk_many.* ok" "$work/host.out")
    [ "$loaded" = 100 ] || { echo "FAIL: the game loaded $loaded modules of zk_many"; fail=1; }
    frame 00 | grep -Eq '^#00 zk_host\.exe\+0x[0-9A-F]+ Crash \(scenarios_exceptions\.cpp:[0-9]+\)$' ||
      { echo "FAIL: #00 is not the named crash"; fail=1; } ;;
esac
[ "$fail" = 0 ] || { echo "--- log:"; grep "ZK_CrashDump" "$log"; }
exit $fail
