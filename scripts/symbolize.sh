#!/usr/bin/env bash
# Names the frames of a ZK_CrashLog.log: each "module+0xRVA" whose module has symbols in one of
# the folders becomes "module+0xRVA function (file:line)"; other modules stay as they are.
# Symbols of a module are <module>.debug (the release's symbols zip) or the module itself when it
# carries DWARF; names match without regard to case, as Windows does. The address looked up is
# the module's preferred image base plus the RVA, less 1 for return addresses (every frame but
# #00, and the "chamador" lines) so that a call at the end of a function names that function.
# Symbols whose PE time stamp is not among those the log's module lists give that module are
# from another build: they are skipped with a warning rather than giving wrong names.
# MinGW's addr2line reads the detached DWARF of a PE file; llvm-symbolizer 14 does not.
# Usage: scripts/symbolize.sh LOG [SYMBOL_FOLDER...]   (folders default to the log's own)
set -eu
[ $# -ge 1 ] || { echo "usage: $0 LOG [SYMBOL_FOLDER...]" >&2; exit 2; }
log=$1
shift
[ $# -gt 0 ] || set -- "$(dirname "$log")"
addr2line=x86_64-w64-mingw32-addr2line
objdump=x86_64-w64-mingw32-objdump
command -v "$addr2line" >/dev/null ||
  { echo "$addr2line not found (binutils-mingw-w64-x86-64)" >&2; exit 2; }

token='[A-Za-z0-9_.$~-]+\.[A-Za-z0-9]+\+0x[0-9A-Fa-f]+'
returns='($0 ~ /#[0-9]+ / && $0 !~ /#0+ /) || $0 ~ /chamador /' # lines of return addresses
# Every frame as "module rva adjust": adjust 1 for a return address.
frames=$(awk -v token="$token" '{
  line = $0; adjust = '"$returns"'
  while (match(line, token)) {
    frame = substr(line, RSTART, RLENGTH); line = substr(line, RSTART + RLENGTH)
    plus = index(frame, "+0x")
    print substr(frame, 1, plus - 1), substr(frame, plus + 3), adjust
  }
}' "$log" | sort -u)

symbols_of() { # module -> its symbol file, or nothing
  local folder file
  for folder in "${folders[@]}"; do
    file=$(find "$folder" -maxdepth 1 -iname "$1.debug" -print -quit 2>/dev/null)
    [ -n "$file" ] && { echo "$file"; return; }
    file=$(find "$folder" -maxdepth 1 -iname "$1" -print -quit 2>/dev/null)
    [ -n "$file" ] && "$objdump" -h "$file" 2>/dev/null | grep -q ' \.debug_info ' &&
      { echo "$file"; return; }
  done
  return 0
}

stamp_of() { # the PE header's time stamp, as the module list writes it
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx4 -j$((header + 8)) -N4 "$1" | tr -d ' ' | tr a-f A-F
}
# "module stamp" for every module of every module list in the log.
stamps=$(awk '{ sub(/\r$/, ""); for (i = 3; i < NF - 1; ++i) if ($i == "KB" && $(i + 1) == "ts") {
    n = split($0, path, "\\"); print tolower(path[n]), $(i + 2); next } }' "$log" | sort -u)

folders=("$@")
names=$(mktemp)
trap 'rm -f "$names"' EXIT
printf '\t??\n' >"$names" # awk tells the two files apart only when this one is not empty
modules=$(awk '{ print $1 }' <<<"$frames" | sort -fu)
found=0
for module in $modules; do
  file=$(symbols_of "$module")
  [ -n "$file" ] || continue
  found=1
  known=$(awk -v m="$(tr A-Z a-z <<<"$module")" '$1 == m { print $2 }' <<<"$stamps")
  stamp=$(stamp_of "$file")
  if [ -n "$known" ] && ! grep -qx "$stamp" <<<"$known"; then
    echo "symbolize: $file is from another build than the log's $module" \
      "(time stamp $stamp, log: $(echo $known)); skipped" >&2
    continue
  fi
  base=$("$objdump" -p "$file" | awk '/^ImageBase/ { print $2 }')
  mine=$(awk -v m="$module" 'tolower($1) == tolower(m)' <<<"$frames")
  addresses=$(while read -r _ rva adjust; do
    printf '0x%x\n' $((0x$base + 0x$rva - adjust))
  done <<<"$mine")
  # Two lines per address: the function, then file:line ("??" when unknown).
  "$addr2line" -f -C -s -e "$file" $addresses |
    paste - - | paste <(awk '{ print $1 "+0x" $2, $3 }' <<<"$mine") - >>"$names"
done

if [ $found -eq 0 ] && [ -n "$modules" ]; then
  echo "symbolize: no module of the log has symbols here; looked for <module>.debug, or the" \
    "module itself carrying DWARF, for: $(echo $modules); in: ${folders[*]}" \
    "(the mod authors' -simbolos zip holds ZK_CrashLog.asi.debug and ZK_CrashDump.exe.debug)" >&2
fi

# Rewrites each frame that got a function name; the rest of the log passes unchanged.
awk -v token="$token" -F '\t' '
  NR == FNR {
    if ($2 != "??") { where = $3; sub(/ \(discriminator [0-9]+\)$/, "", where)
      named[$1] = $2 (where ~ /^\?\?/ ? "" : " (" where ")") }
    next
  }
  {
    line = $0; out = ""; adjust = '"$returns"'
    while (match(line, token)) {
      frame = substr(line, RSTART, RLENGTH)
      out = out substr(line, 1, RSTART + RLENGTH - 1)
      if ((frame " " adjust) in named) out = out " " named[frame " " adjust]
      line = substr(line, RSTART + RLENGTH)
    }
    print out line
  }' "$names" "$log"
