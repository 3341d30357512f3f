# The body shared by the sync benchmarks; sourced, not run. The caller sets ROOT, BUILD, NAME
# (for the work folder), TARGETS (ninja targets to build besides sync_bench), LABEL and
# optionally DEST_REL (where our files go, under the work folder), and defines:
#   ours_command DEST    sets the array OURS to our command that brings every file into DEST
#                        (run cold into an empty folder, then again warm)
#   prepare_host         optional: runs once the server listens (PORT, CA set)
#   check_ours DEST      optional extra checks after the first cold run
#   theirs_command DEST  optional: sets the array THEIRS to another build's command doing what
#                        ours does (COMPARE_BUILD); its cold runs go between ours and the
#                        baselines' in every run, into a folder of its own (under theirs/)
# Afterwards OURS_COLD_RSS and OURS_WARM_RSS hold our peak memory in KiB (THEIRS_COLD_RSS theirs).
#
# Sizes: SMALL_FILES (2000) of SMALL_MIN_KIB..SMALL_MAX_KIB (4..64) KiB and LARGE_FILES (4) of
# LARGE_MIB (128) MiB. RUNS (5) pairs of each pass, in alternating order (ours first in odd
# runs, the baselines first in even ones); medians are printed. The cold baselines are eight
# curls (fetch_shards.sh) and eight openssl checks (check_shards.sh), each printed with what
# its eight processes cost to start; the warm floor is `sync_bench floor`: the same files
# through our own check on eight threads, in a process of its own as ours is.
SMALL_FILES=${SMALL_FILES:-2000}
SMALL_MIN_KIB=${SMALL_MIN_KIB:-4}
SMALL_MAX_KIB=${SMALL_MAX_KIB:-64}
LARGE_FILES=${LARGE_FILES:-4}
LARGE_MIB=${LARGE_MIB:-128}
RUNS=${RUNS:-5}

# shellcheck source=bench/lib/bench_common.sh
source "$ROOT/bench/lib/bench_common.sh"
# shellcheck disable=SC2086
bench_prepare sync_bench $TARGETS
bench_workdir "$NAME"

echo "generating $SMALL_FILES files of $SMALL_MIN_KIB-$SMALL_MAX_KIB KiB + $LARGE_FILES x $LARGE_MIB MiB in $WORK"
"$BUILD/bench/sync_bench" gen "$WORK/src" "$SMALL_FILES" "$LARGE_FILES" "$LARGE_MIB" \
  "$SMALL_MIN_KIB" "$SMALL_MAX_KIB"

start_https_server "$WORK/src/files"
echo "server: nginx, https://127.0.0.1:$PORT (pid $SERVER_PID)"
if declare -F prepare_host >/dev/null; then prepare_host; fi

# The eight curls' shares, and the same eight processes with nothing to fetch.
while read -r _ size rel; do
  printf '%s https://127.0.0.1:%s/%s %s\n' "$size" "$PORT" "$rel" "$WORK/base/$rel"
done <"$WORK/src/items.txt" | write_fetch_shards "$WORK/fetch"
write_fetch_shards "$WORK/fetch-empty" </dev/null
fetch_command "$WORK/fetch-empty"
FETCH_EMPTY=("${FETCH[@]}")
fetch_command "$WORK/fetch"
CHECK_EMPTY=(bash "$ROOT/bench/lib/check_shards.sh" "$WORK/src/check-empty" "$WORK/src/check-empty")
check_command() { CHECK=(bash "$ROOT/bench/lib/check_shards.sh" "$1" "$WORK/src/check"); }
FLOOR=("$BUILD/bench/sync_bench" floor "$WORK/src/items.txt")
DEST_REL=${DEST_REL:-ours}
DEST="$WORK/$DEST_REL"
DEST_TOP="$WORK/${DEST_REL%%/*}"
ours_command "$DEST"
THEIRS=() THEIRS_COLD=() THEIRS_COLD_RSS=0
if declare -F theirs_command >/dev/null; then theirs_command "$WORK/theirs/$DEST_REL"; fi

BASE_FETCH=() BASE_CHECK=() BASE_COLD=() OURS_COLD=() BASE_WARM=() FLOOR_WARM=() OURS_WARM=()
FETCH_START=() CHECK_START=()
OURS_COLD_RSS=0 OURS_WARM_RSS=0
peak() { [ "$LAST_RSS_KB" -gt "${!1}" ] && printf -v "$1" '%s' "$LAST_RSS_KB"; return 0; }

base_cold() {
  rm -rf "$WORK/base"
  sync
  local t=()
  timed t "${FETCH[@]}"
  check_command "$WORK/base"
  timed t "${CHECK[@]}" || { echo "the baseline's files are wrong" >&2; exit 1; }
  BASE_FETCH+=("${t[0]}") BASE_CHECK+=("${t[1]}")
  BASE_COLD+=("$(awk -v a="${t[0]}" -v b="${t[1]}" 'BEGIN { printf "%.4f", a + b }')")
  rm -rf "$WORK/base"
  timed FETCH_START "${FETCH_EMPTY[@]}"
  timed CHECK_START "${CHECK_EMPTY[@]}"
}
ours_cold() {
  rm -rf "$DEST_TOP"
  sync
  timed OURS_COLD "${OURS[@]}"
  peak OURS_COLD_RSS
}
base_warm() {
  check_command "$DEST"
  timed BASE_WARM "${CHECK[@]}"
  timed FLOOR_WARM "${FLOOR[@]}" "$DEST"
}
ours_warm() { timed OURS_WARM "${OURS[@]}"; peak OURS_WARM_RSS; }
theirs_cold() {
  [ "${#THEIRS[@]}" -gt 0 ] || return 0
  rm -rf "$WORK/theirs"
  sync
  timed THEIRS_COLD "${THEIRS[@]}"
  peak THEIRS_COLD_RSS
}

for run in $(seq 1 "$RUNS"); do
  if [ $((run % 2)) = 1 ]; then
    ours_cold; theirs_cold; base_cold
  else
    base_cold; theirs_cold; ours_cold
  fi
  if [ "$run" = 1 ]; then
    check_command "$DEST"
    "${CHECK[@]}" || { echo "our files are wrong" >&2; exit 1; }
    if declare -F check_ours >/dev/null; then check_ours "$DEST"; fi
  fi
  if [ $((run % 2)) = 1 ]; then ours_warm; base_warm; else base_warm; ours_warm; fi
done

row() { printf '%-5s %-58s %9s\n' "$1" "$2" "$(median "${@:3}")"; }
echo
printf '%-5s %-58s %9s\n' pass "what (median of $RUNS runs, alternating order)" seconds
row cold "8 curls at once, one per share (fetch only)" "${BASE_FETCH[@]}"
row "" "  the same 8 curls over empty shares (their start cost)" "${FETCH_START[@]}"
row cold "8 curls, then 8 x openssl dgst -sha256 at once" "${BASE_COLD[@]}"
row "" "  the same 8 openssl over empty inputs (their start cost)" "${CHECK_START[@]}"
row cold "$LABEL" "${OURS_COLD[@]}"
if [ "${#THEIRS_COLD[@]}" -gt 0 ]; then row cold "$LABEL built in $COMPARE_BUILD" "${THEIRS_COLD[@]}"; fi
row warm "floor: the files through our check, 8 threads, one process" "${FLOOR_WARM[@]}"
row warm "8 x openssl dgst -sha256 at once (checks only)" "${BASE_WARM[@]}"
row warm "$LABEL (every file valid)" "${OURS_WARM[@]}"
echo
echo "cold ratio (ours / 8 curls, fetch only):    $(pair_ratio OURS_COLD BASE_FETCH)"
echo "cold ratio (ours / 8 curls + 8 checks):      $(pair_ratio OURS_COLD BASE_COLD)"
if [ "${#THEIRS_COLD[@]}" -gt 0 ]; then
  echo "cold ratio (theirs / 8 curls, fetch only):  $(pair_ratio THEIRS_COLD BASE_FETCH)"
  echo "cold ratio (ours / theirs):                  $(pair_ratio OURS_COLD THEIRS_COLD)"
fi
echo "warm ratio (ours / floor):                   $(pair_ratio OURS_WARM FLOOR_WARM)"
echo "warm ratio (ours / 8 openssl checks):        $(pair_ratio OURS_WARM BASE_WARM)"
echo "peak RSS: cold $(mib "$OURS_COLD_RSS") MiB, warm $(mib "$OURS_WARM_RSS") MiB"
if [ "${#THEIRS_COLD[@]}" -gt 0 ]; then echo "peak RSS of theirs: cold $(mib "$THEIRS_COLD_RSS") MiB"; fi
echo "(ratios: median of the $RUNS pair-by-pair ratios; below 1 is faster) $(load_note)"
