#!/usr/bin/env bash
# Sets up and builds, installs the add-on next to the stand-in game, runs the game through a
# crash, and shows the log and the dump that the add-on left behind.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
demo="$PWD/build/demo"
rm -rf "$demo" && mkdir -p "$demo"
cmake --install build --prefix "$demo" >/dev/null
cp build/bin/zk_host.exe build/bin/ScriptHookV.dll "$demo/"
cp testbed/scripthookv/demo.world "$demo/ScriptHookV.world"
export ZK_WINEPREFIX="$PWD/build/wineprefix"
cd "$demo"
echo "== the game runs with its script host for 5 s, then crashes (access violation) =="
"$OLDPWD/build/wine-run.sh" zk_host.exe pre ScriptHookV.dll sleep 5000 exc-crash av || echo "game exit status: $?"
echo "== ZK_CrashLog.log =="
cat ZK_CrashLog.log
echo "== dumps =="
ls -l ./*.dmp 2>/dev/null || echo "(no dump)"
