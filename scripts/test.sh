#!/usr/bin/env bash
# Sets up, builds and runs every test under Wine. Extra arguments go to ctest (e.g. -L slow).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export ZK_WINEPREFIX="$PWD/build/wineprefix"
build/wine-run.sh cmd /c exit 0 >/dev/null 2>&1 # the prefix and one quiet server for the whole run
cd build
status=0
# A case that fails is run once more: on a loaded machine Wine now and then fails to start a
# process or stalls one for a minute, which says nothing about the code; a real fault fails twice.
ctest -j"$(nproc)" --output-on-failure --timeout 600 --repeat until-pass:2 "$@" || status=$?
WINEPREFIX="$ZK_WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true
cd ..
# zklog, the mod authors' log reader, also builds natively: its tests run under the sanitizers.
cmake -S tools/zklog -B build/zklog-native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/zklog-native -j"$(nproc)" >/dev/null
ctest --test-dir build/zklog-native -j"$(nproc)" --output-on-failure --timeout 120 "$@" || status=$?
exit $status
