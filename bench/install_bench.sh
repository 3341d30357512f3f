#!/usr/bin/env bash
# Game installation benchmark. Run from anywhere with one command:
#
#   bench/install_bench.sh [build-dir]       (default build dir: build-bench, Release)
#
#   cold: install_minecraft into an empty runtime folder (ASSETS asset objects, LIBRARIES
#         libraries, a 20 MiB client, the version manifest, version file and asset index; Forge
#         already installed), served by nginx over HTTPS on 127.0.0.1  vs  eight curl
#         processes at once, one per share of the URLs (about equal bytes each), fetching them
#         to disk, no check
#   warm: install_minecraft over a complete runtime (every file re-hashed) with ASSETS and
#         with BIG_ASSETS asset objects  vs  the floor (the same files read and hashed by our
#         own check on eight threads) and eight `openssl dgst -sha1` processes at once
# Beside each baseline that starts processes it prints what they cost to start: the same
# processes over empty shares.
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
(cd "$WORK/game/www" && xargs -d '\n' stat -c '%s %n' <../paths.txt) |
  while read -r size rel; do printf '%s %s/%s %s\n' "$size" "$BASE" "$rel" "$WORK/base/$rel"; done |
  write_fetch_shards "$WORK/fetch"
write_fetch_shards "$WORK/fetch-empty" </dev/null
fetch_command "$WORK/fetch-empty"
FETCH_EMPTY=("${FETCH[@]}")
fetch_command "$WORK/fetch"
OURS=("$BENCH" cold "$WORK/game" "$BASE" "$CA" "$WORK/runtime")

BASE_COLD=() OURS_COLD=() FETCH_START=()
base_cold() {
  rm -rf "$WORK/base"
  sync
  timed BASE_COLD "${FETCH[@]}"
  timed FETCH_START "${FETCH_EMPTY[@]}"
}
ours_cold() { rm -rf "$WORK/runtime"; mkdir -p "$WORK/runtime"; sync; timed OURS_COLD "${OURS[@]}"; }
for run in $(seq 1 "$RUNS"); do
  if [ $((run % 2)) = 1 ]; then ours_cold; base_cold; else base_cold; ours_cold; fi
done
rm -rf "$WORK/base" "$WORK/runtime"
echo
echo "cold, $ASSETS assets + $LIBRARIES libraries + 20 MiB client (median of $RUNS, alternating):"
printf '  %-56s %8s s\n' "8 curls at once, one per share of the same URLs" "$(median "${BASE_COLD[@]}")"
printf '  %-56s %8s s\n' "  the same 8 curls over empty shares (their start cost)" "$(median "${FETCH_START[@]}")"
printf '  %-56s %8s s\n' "install_minecraft" "$(median "${OURS_COLD[@]}")"
echo "  cold ratio (ours / 8 curls): $(pair_ratio OURS_COLD BASE_COLD)"
echo
for assets in "$ASSETS" "$BIG_ASSETS"; do
  echo "warm, $assets assets:"
  "$BENCH" warm --assets "$assets" --libraries "$LIBRARIES" --rounds "$RUNS" | sed 's/^/  /'
done
load_note
