#!/usr/bin/env bash
# Sets up, builds and runs every test under Wine. Extra arguments go to ctest (e.g. -L slow).
# Ends with the ten slowest tests and the sum of all tests' times: CI's 2-core machine must fit it.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export ZK_WINEPREFIX="$PWD/build/wineprefix"
# Both prefixes (the second has the null display driver, for the hang tests) and one quiet server
# each, made before the run so that no test's time includes making them.
build/wine-run.sh cmd /c exit 0 >/dev/null 2>&1
ZK_WINE_GRAPHICS=null build/wine-run.sh cmd /c exit 0 >/dev/null 2>&1
rm -f "$ZK_WINEPREFIX.retried" "$ZK_WINEPREFIX-null.retried"
cd build
status=0
# Every Wine test talks to the one wineserver of its prefix, which serves one request at a time:
# past four tests at once they mostly queue there, and each test's own time grows with the queue.
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4
ctest -j"$jobs" --output-on-failure --timeout 600 "$@" || status=$?
for prefix in "$ZK_WINEPREFIX" "$ZK_WINEPREFIX-null"; do
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
done
cd ..
# zklog, the mod authors' log reader, also builds natively: its tests run under the sanitizers.
cmake -S tools/zklog -B build/zklog-native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/zklog-native -j"$(nproc)" >/dev/null
ctest --test-dir build/zklog-native -j"$(nproc)" --output-on-failure --timeout 120 "$@" || status=$?
times=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9) }
             /^Test time = / { print $4, name }' build/Testing/Temporary/LastTest.log \
          build/zklog-native/Testing/Temporary/LastTest.log | sort -rn)
echo "Ten slowest tests (seconds):"
head -10 <<<"$times"
awk '{ sum += $1 } END { printf "Sum of all test times: %.0f s over %d tests\n", sum, NR }' <<<"$times"
retried=$(cat "$ZK_WINEPREFIX.retried" "$ZK_WINEPREFIX-null.retried" 2>/dev/null || true)
if [ -n "$retried" ]; then
  echo "Started again: Wine ended these unstarted (status 1, no output) at the first try:"
  echo "$retried"
fi
exit $status
