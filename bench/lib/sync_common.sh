# The body shared by the sync benchmarks; sourced, not run. The caller sets ROOT, BUILD, NAME
# (for the work folder), TARGETS (ninja targets to build besides sync_bench), LABEL and
# optionally DEST_REL (where our files go, under the work folder), and defines:
#   serve_host           execs the local download host (run in the background); it writes
#                        "PORT CA ..." to $WORK/host.info
#   ours_command DEST    sets the array OURS to our command that brings every file into DEST
#                        (run cold, then again warm)
#   check_ours DEST      optional extra checks after the cold run
# Afterwards OURS_COLD_RSS and OURS_WARM_RSS hold our peak memory in KiB.
SMALL_FILES=${SMALL_FILES:-2000}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MIB=${LARGE_MIB:-128}

for tool in curl sha256sum /usr/bin/time cmake ninja; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZERN_TEST_BUILD=ON \
    -DZERN_WITH_SHELL=OFF >/dev/null
fi
# shellcheck disable=SC2086
ninja -C "$BUILD" -j4 sync_bench $TARGETS >/dev/null
GEN="$BUILD/bench/sync_bench"

WORK=$(mktemp -d "/tmp/$NAME-XXXXXX")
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

# Runs a command under /usr/bin/time; sets SECS and RSS_KB.
measure() {
  local out="$WORK/time.out"
  /usr/bin/time -f '%e %M' -o "$out" "$@" >/dev/null
  read -r SECS RSS_KB <"$out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
sums_match() { (cd "$1" && sha256sum --quiet -c "$WORK/src/SHA256SUMS"); }
check_command() { CHECK=(sh -c "cd '$1' && sha256sum --quiet -c '$WORK/src/SHA256SUMS'"); }

echo "generating $SMALL_FILES small + $LARGE_FILES x $LARGE_MIB MiB files in $WORK"
"$GEN" gen "$WORK/src" "$SMALL_FILES" "$LARGE_FILES" "$LARGE_MIB"

serve_host &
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

# Baseline, cold: curl fetches everything 8 at a time, then sha256sum checks it.
sync
measure curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max 8 \
  --create-dirs --cacert "$CA" --config "$CONFIG"
BASE_FETCH=$SECS BASE_FETCH_RSS=$RSS_KB
check_command "$WORK/base"
measure "${CHECK[@]}"
BASE_CHECK=$SECS BASE_CHECK_RSS=$RSS_KB
BASE_COLD=$(awk -v a="$BASE_FETCH" -v b="$BASE_CHECK" 'BEGIN { printf "%.2f", a + b }')
BASE_COLD_RSS=$((BASE_FETCH_RSS > BASE_CHECK_RSS ? BASE_FETCH_RSS : BASE_CHECK_RSS))
rm -rf "$WORK/base"

# Ours, cold.
sync
DEST="$WORK/${DEST_REL:-ours}"
ours_command "$DEST"
measure "${OURS[@]}"
OURS_COLD=$SECS OURS_COLD_RSS=$RSS_KB
sums_match "$DEST" || { echo "our files are wrong" >&2; exit 1; }
if declare -F check_ours >/dev/null; then check_ours "$DEST"; fi

# Warm: every file already in place. Baseline: one sha256sum pass over the same files.
check_command "$DEST"
measure "${CHECK[@]}"
BASE_WARM=$SECS BASE_WARM_RSS=$RSS_KB
measure "${OURS[@]}"
OURS_WARM=$SECS OURS_WARM_RSS=$RSS_KB

echo
printf '%-6s %-44s %8s %10s\n' pass what seconds "peak RSS"
printf '%-6s %-44s %8s %8s MiB\n' cold "curl --parallel-max 8 + sha256sum -c" "$BASE_COLD" "$(mib "$BASE_COLD_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' cold "$LABEL" "$OURS_COLD" "$(mib "$OURS_COLD_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' warm "sha256sum -c" "$BASE_WARM" "$(mib "$BASE_WARM_RSS")"
printf '%-6s %-44s %8s %8s MiB\n' warm "$LABEL (all valid)" "$OURS_WARM" "$(mib "$OURS_WARM_RSS")"
echo
echo "cold ratio (ours / baseline): $(ratio "$OURS_COLD" "$BASE_COLD")"
echo "warm ratio (ours / baseline): $(ratio "$OURS_WARM" "$BASE_WARM")"
