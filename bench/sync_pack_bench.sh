#!/usr/bin/env bash
# Pack sync benchmark. Run from anywhere with one command:
#
#   bench/sync_pack_bench.sh [build-dir]     (default build dir: build-bench, Release)
#
# Makes 2000 files of 4-64 KiB and 4 files of 128 MiB (with sync_bench gen), serves them and a
# manifest signed now from the local fake download host (HTTPS on 127.0.0.1 only) and compares
# the whole sync_pack (manifest fetched, digest and signature checked, plan, downloads, records):
#   cold: sync_pack into an empty instance  vs  curl --parallel --parallel-max 8 + sha256sum -c
#   warm: sync_pack over the installed instance (every file valid)  vs  one sha256sum -c pass
# It prints wall-clock seconds, the ratio ours/baseline (below 1 is faster) and peak RSS, which
# must stay under 100 MiB. Sizes can be changed with SMALL_FILES, LARGE_FILES and LARGE_MIB.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
NAME=zern-sync-pack-bench
TARGETS=sync_pack_bench
LABEL=sync_pack
RSS_LIMIT_KB=$((100 * 1024))

serve_host() {
  exec "$BUILD/bench/sync_pack_bench" serve "$WORK/src/files" "$WORK/src/items.txt" "$WORK/host.info"
}
# The instance folder lies inside a data directory of its own.
DEST_REL=data/instances/bench
ours_command() { OURS=("$BUILD/bench/sync_pack_bench" sync "$WORK/host.info" "$1"); }
check_ours() {
  [ -f "$1/.zern/installed.json" ] && [ -f "$1/.zern/manifest.json" ] ||
    { echo "the install records are missing" >&2; exit 1; }
}

source "$ROOT/bench/lib/sync_common.sh"

PEAK=$((OURS_COLD_RSS > OURS_WARM_RSS ? OURS_COLD_RSS : OURS_WARM_RSS))
if [ "$PEAK" -ge "$RSS_LIMIT_KB" ]; then
  echo "peak RSS $(mib "$PEAK") MiB: over the 100 MiB limit" >&2
  exit 1
fi
echo "peak RSS $(mib "$PEAK") MiB: under the 100 MiB limit"
