#!/usr/bin/env bash
# Game installation benchmark. Run from anywhere with one command:
#
#   bench/install_bench.sh [build-dir]       (default build dir: build-bench, Release)
#
#   cold: install_minecraft into an empty runtime folder (ASSETS asset objects, LIBRARIES
#         libraries, a 20 MiB client, the version manifest, version file and asset index; Forge
#         already installed), served by nginx over HTTPS on 127.0.0.1  vs  curl --parallel
#         --parallel-max 8 fetching the same URLs to disk, no check
#   warm: install_minecraft over a complete runtime (every file re-hashed) with ASSETS and
#         with BIG_ASSETS asset objects  vs  eight `openssl dgst -sha1` processes at once
# RUNS (5) pairs of each, in alternating order; medians and the ratios are printed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
ASSETS=${ASSETS:-3000}
BIG_ASSETS=${BIG_ASSETS:-30000}
LIBRARIES=${LIBRARIES:-60}
RUNS=${RUNS:-5}

# shellcheck source=bench/lib/bench_common.sh
source "$ROOT/bench/lib/bench_common.sh"
bench_prepare install_bench
bench_workdir zern-install-bench
BENCH="$BUILD/bench/game/install_bench"

start_https_server "$WORK/game/www"
BASE="https://127.0.0.1:$PORT"
echo "server: nginx, $BASE (pid $SERVER_PID)"
mkdir -p "$WORK/game"
"$BENCH" gen-cold "$WORK/game" "$BASE" --assets "$ASSETS" --libraries "$LIBRARIES"
CONFIG="$WORK/curl.cfg"
while read -r rel; do
  printf 'url = "%s/%s"\noutput = "%s"\n' "$BASE" "$rel" "$WORK/base/$rel"
done <"$WORK/game/paths.txt" >"$CONFIG"
FETCH=(curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max 8 --create-dirs --cacert "$CA"
  --config "$CONFIG")
OURS=("$BENCH" cold "$WORK/game" "$BASE" "$CA" "$WORK/runtime")

BASE_COLD=() OURS_COLD=()
base_cold() { rm -rf "$WORK/base"; sync; timed BASE_COLD "${FETCH[@]}"; }
ours_cold() { rm -rf "$WORK/runtime"; mkdir -p "$WORK/runtime"; sync; timed OURS_COLD "${OURS[@]}"; }
for run in $(seq 1 "$RUNS"); do
  if [ $((run % 2)) = 1 ]; then ours_cold; base_cold; else base_cold; ours_cold; fi
done
rm -rf "$WORK/base" "$WORK/runtime"
echo
echo "cold, $ASSETS assets + $LIBRARIES libraries + 20 MiB client (median of $RUNS, alternating):"
printf '  %-50s %8s s\n' "curl --parallel --parallel-max 8, same URLs" "$(median "${BASE_COLD[@]}")"
printf '  %-50s %8s s\n' "install_minecraft" "$(median "${OURS_COLD[@]}")"
echo "  cold ratio (ours / curl): $(pair_ratio OURS_COLD BASE_COLD)"
echo
for assets in "$ASSETS" "$BIG_ASSETS"; do
  echo "warm, $assets assets:"
  "$BENCH" warm --assets "$assets" --libraries "$LIBRARIES" --rounds "$RUNS" | sed 's/^/  /'
done
load_note
