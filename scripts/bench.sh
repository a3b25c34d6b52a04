#!/usr/bin/env bash
# Builds and runs every benchmark under Wine; each prints ratios measured side by side.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export ZK_WINEPREFIX="$PWD/build/wineprefix"
cd build/bin
for bench in zk_bench_*.exe; do
  echo "== $bench"
  # The watch benchmark's games need windows: Wine's null display driver gives them one.
  if [ "$bench" = zk_bench_watch.exe ]; then
    ZK_WINE_GRAPHICS=null ../wine-run.sh "$bench"
  else
    ../wine-run.sh "$bench"
  fi
done
