#!/usr/bin/env bash
# Pack sync benchmark. Run from anywhere with one command:
#
#   bench/sync_pack_bench.sh [build-dir]     (default build dir: build-bench, Release)
#
# Makes 2000 files of 4-64 KiB and 4 files of 128 MiB (with sync_bench gen), serves them and a
# manifest signed now from nginx over HTTPS on 127.0.0.1 and compares the whole sync_pack
# (manifest fetched, digest and signature checked, plan, downloads, records) with baselines
# doing the same work:
#   cold: into an empty instance  vs  eight curl processes at once, one per share of the files
#         (about equal bytes each), fetch alone, and then eight `openssl dgst -sha256`
#         processes at once checking the files
#   warm: over the installed instance (every file valid)  vs  the floor: the same files read
#         and hashed by our own check on eight threads, nothing else (and vs the eight checks)
#   fixed cost: sync_pack of a manifest without files  vs  `true`
# Beside each baseline that starts processes it prints what they cost to start: the same
# processes over empty shares. It prints median seconds, the ratios and peak RSS, which must
# stay under RSS_LIMIT_MIB (48).
# Sizes and runs: SMALL_FILES, SMALL_MIN_KIB, SMALL_MAX_KIB, LARGE_FILES, LARGE_MIB, RUNS.
# COMPARE_BUILD=<dir>: also that build's sync_pack_bench (another commit's code, built the same
# way) into an instance of its own: cold in every run beside ours and the baselines (its ratio
# to the eight curls and ours to it printed), then warm in alternating pairs with ours.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
NAME=zern-sync-pack-bench
TARGETS=sync_pack_bench
LABEL=sync_pack
RSS_LIMIT_MIB=${RSS_LIMIT_MIB:-48}

prepare_host() {
  "$BUILD/bench/sync_pack_bench" prepare "$WORK/src/files" "$WORK/src/items.txt" "$PORT" "$CA" \
    "$WORK/host.info" "$WORK/empty.info"
}
# The instance folder lies inside a data directory of its own.
DEST_REL=data/instances/bench
ours_command() { OURS=("$BUILD/bench/sync_pack_bench" sync "$WORK/host.info" "$1"); }
check_ours() {
  [ -f "$1/.zern/installed.json" ] && [ -f "$1/.zern/manifest.json" ] ||
    { echo "the install records are missing" >&2; exit 1; }
}
if [ -n "${COMPARE_BUILD:-}" ]; then
  theirs_command() { THEIRS=("$COMPARE_BUILD/bench/sync_pack_bench" sync "$WORK/host.info" "$1"); }
fi

source "$ROOT/bench/lib/sync_common.sh"

# The fixed cost: a whole sync of a manifest without files, against a process doing nothing.
EMPTY=() NOTHING=()
for run in $(seq 1 "$RUNS"); do
  rm -rf "$WORK/empty"
  if [ $((run % 2)) = 1 ]; then
    timed EMPTY "$BUILD/bench/sync_pack_bench" sync "$WORK/empty.info" "$WORK/empty/instances/e"
    timed NOTHING true
  else
    timed NOTHING true
    timed EMPTY "$BUILD/bench/sync_pack_bench" sync "$WORK/empty.info" "$WORK/empty/instances/e"
  fi
done
FIXED=()
for i in "${!EMPTY[@]}"; do FIXED+=("$(awk -v a="${EMPTY[$i]}" -v b="${NOTHING[$i]}" 'BEGIN { printf "%.4f", a - b }')"); done
echo "fixed cost of a sync over an empty manifest (minus \`true\`): $(ms "$(median "${FIXED[@]}")") ms (median; goal < 30 ms)"
echo "  \`true\` itself: $(ms "$(median "${NOTHING[@]}")") ms (median)"

if [ -n "${COMPARE_BUILD:-}" ]; then
  "${THEIRS[@]}" >/dev/null
  OURS_AGAIN=() THEIRS_WARM=()
  for run in $(seq 1 "$RUNS"); do
    if [ $((run % 2)) = 1 ]; then
      timed OURS_AGAIN "${OURS[@]}"
      timed THEIRS_WARM "${THEIRS[@]}"
    else
      timed THEIRS_WARM "${THEIRS[@]}"
      timed OURS_AGAIN "${OURS[@]}"
    fi
  done
  echo "warm ratio (ours / the same sync built in $COMPARE_BUILD): $(pair_ratio OURS_AGAIN THEIRS_WARM) (medians $(median "${OURS_AGAIN[@]}") s / $(median "${THEIRS_WARM[@]}") s)"
fi

PEAK=$((OURS_COLD_RSS > OURS_WARM_RSS ? OURS_COLD_RSS : OURS_WARM_RSS))
if [ "$PEAK" -ge $((RSS_LIMIT_MIB * 1024)) ]; then
  echo "peak RSS $(mib "$PEAK") MiB: over the $RSS_LIMIT_MIB MiB limit" >&2
  exit 1
fi
echo "peak RSS $(mib "$PEAK") MiB: under the $RSS_LIMIT_MIB MiB limit"
