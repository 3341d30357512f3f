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
SMALL_FILES=${SMALL_FILES:-2000}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MIB=${LARGE_MIB:-128}
RSS_LIMIT_KB=$((100 * 1024))

for tool in curl sha256sum /usr/bin/time cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERN_TEST_BUILD=ON \
    -DZERN_WITH_SHELL=OFF >/dev/null
fi
ninja -C "$BUILD" -j4 sync_bench sync_pack_bench >/dev/null
GEN="$BUILD/bench/sync_bench"
BIN="$BUILD/bench/sync_pack_bench"

WORK=$(mktemp -d /tmp/zern-sync-pack-bench-XXXXXX)
HOST_PID=""
cleanup() {
  if [ -n "$HOST_PID" ]; then
    kill "$HOST_PID" 2>/dev/null || true
    wait "$HOST_PID" 2>/dev/null || true
  fi
  if [ -f "$WORK/host.info" ]; then
    rm -rf "$(dirname "$(cut -d' ' -f2 "$WORK/host.info")")"
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "generating $SMALL_FILES small + $LARGE_FILES x $LARGE_MIB MiB files in $WORK"
"$GEN" gen "$WORK/src" "$SMALL_FILES" "$LARGE_FILES" "$LARGE_MIB"

"$BIN" serve "$WORK/src/files" "$WORK/src/items.txt" "$WORK/host.info" &
HOST_PID=$!
for _ in $(seq 1 200); do [ -f "$WORK/host.info" ] && break; sleep 0.05; done
[ -f "$WORK/host.info" ] || { echo "the download host did not start" >&2; exit 1; }
read -r PORT CA _ <"$WORK/host.info"
echo "download host: https://127.0.0.1:$PORT (pid $HOST_PID)"

# curl's work list: one url/output pair per file.
CONFIG="$WORK/curl.cfg"
while read -r _ _ rel; do
  printf 'url = "https://127.0.0.1:%s/%s"\noutput = "%s"\n' "$PORT" "$rel" "$WORK/base/$rel"
done <"$WORK/src/items.txt" >"$CONFIG"

# Runs a command under /usr/bin/time; sets SECS and RSS_KB.
measure() {
  local out="$WORK/time.out"
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
  read -r SECS RSS_KB <"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Baseline, cold: curl fetches everything 8 at a time, then sha256sum checks it.
sync
measure curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max 8 --create-dirs \
  --cacert "$CA" --config "$CONFIG"
BASE_FETCH=$SECS BASE_FETCH_RSS=$RSS_KB
measure sh -c "cd '$WORK/base' && sha256sum --quiet -c '$WORK/src/SHA256SUMS'"
BASE_CHECK=$SECS BASE_CHECK_RSS=$RSS_KB
BASE_COLD=$(awk -v a="$BASE_FETCH" -v b="$BASE_CHECK" 'BEGIN { printf "%.2f", a + b }')
BASE_COLD_RSS=$((BASE_FETCH_RSS > BASE_CHECK_RSS ? BASE_FETCH_RSS : BASE_CHECK_RSS))
rm -rf "$WORK/base"

# Ours, cold: the whole sync into an empty instance folder.
sync
INSTANCE="$WORK/data/instances/bench"
measure "$BIN" sync "$WORK/host.info" "$INSTANCE"
OURS_COLD=$SECS OURS_COLD_RSS=$RSS_KB
(cd "$INSTANCE" && sha256sum --quiet -c "$WORK/src/SHA256SUMS") ||
  { echo "the installed files are wrong" >&2; exit 1; }
[ -f "$INSTANCE/.zern/installed.json" ] && [ -f "$INSTANCE/.zern/manifest.json" ] ||
  { echo "the install records are missing" >&2; exit 1; }

# Warm: every file already in place. Baseline: one sha256sum pass over the same files.
measure sh -c "cd '$INSTANCE' && sha256sum --quiet -c '$WORK/src/SHA256SUMS'"
BASE_WARM=$SECS BASE_WARM_RSS=$RSS_KB
measure "$BIN" sync "$WORK/host.info" "$INSTANCE"
OURS_WARM=$SECS OURS_WARM_RSS=$RSS_KB

echo
printf '%-6s %-44s %8s %10s\n' pass what seconds "peak RSS"
printf '%-6s %-44s %8s %8s MiB\n' cold "curl --parallel-max 8 + sha256sum -c" "$BASE_COLD" "$(mib "$BASE_COLD_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' cold "sync_pack" "$OURS_COLD" "$(mib "$OURS_COLD_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' warm "sha256sum -c" "$BASE_WARM" "$(mib "$BASE_WARM_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' warm "sync_pack (all valid)" "$OURS_WARM" "$(mib "$OURS_WARM_RSS")"
echo
echo "cold ratio (ours / baseline): $(ratio "$OURS_COLD" "$BASE_COLD")"
echo "warm ratio (ours / baseline): $(ratio "$OURS_WARM" "$BASE_WARM")"
PEAK=$((OURS_COLD_RSS > OURS_WARM_RSS ? OURS_COLD_RSS : OURS_WARM_RSS))
if [ "$PEAK" -ge "$RSS_LIMIT_KB" ]; then
  echo "peak RSS $(mib "$PEAK") MiB: over the 100 MiB limit" >&2
  exit 1
fi
echo "peak RSS $(mib "$PEAK") MiB: under the 100 MiB limit"
