#!/usr/bin/env bash
# The plug-in's folders stand on floors, lowest first: a file includes headers of its own folder
# and of folders below it, never of one above, so no two folders can include each other. Fails
# naming each file and include that points up, and any folder missing from the order.
#   core         the log, line text, clock, the settings file, paths
#   inspect      probes, address names, stacks, status lines
#   guard        the report guard, the reporting thread, the end-report claim
#   gamecontext  the game snapshot and the script host
#   memoverride  the OpenRAGE import patch
#   gpu          result names, DRED, the removal watch
#   dump         heap ranges, the saved exception, the helper's launch, the in-process dump
#   exceptions   first-chance, C++ decoding, register report, unhandled filter, verdicts
#   hang         the hang watch
#   hooks        the hook engine, the process-end and message-box hooks
#   main         the entry point, start-up and the supervisor: the wiring of all the others
set -u
plugin=${1:?usage: include_floors.sh <plugin folder>}
floors=(core inspect guard gamecontext memoverride gpu dump exceptions hang hooks main)

declare -A floor_of
for i in "${!floors[@]}"; do floor_of[${floors[$i]}]=$i; done

status=0
for dir in "$plugin"/*/; do
  folder=$(basename "$dir")
  if [[ -z ${floor_of[$folder]:-} ]]; then
    echo "plugin/$folder/: a folder with no floor; add it to the order in $0"
    status=1
  fi
done
# One grep over the whole tree: "<folder>/<file>:<include line>" for each include of a folder.
while IFS= read -r match; do
  file=${match%%:*}
  include=${match#*:}
  folder=${file%%/*}
  target=${include#*\"}
  target=${target%%/*}
  # Only the plug-in's own folders have floors; shared/ lies below them all.
  [[ -d $plugin/$target && $target != "$folder" && -n ${floor_of[$folder]:-} ]] || continue
  own=${floor_of[$folder]}
  theirs=${floor_of[$target]:--1}
  if ((theirs < 0 || theirs >= own)); then
    echo "plugin/$file: $include points up ($folder is floor $own, $target is floor $theirs)"
    status=1
  fi
done < <(cd "$plugin" && grep -rE --include='*.cpp' --include='*.h' --include='*.inc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"/]+/' .  | sed 's|^\./||')
if ((status == 0)); then echo "includes follow the floors: ${floors[*]}"; fi
exit $status
