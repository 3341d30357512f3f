#!/usr/bin/env bash
# Downloader benchmark. Run from anywhere with one command:
#
#   bench/sync_bench.sh [build-dir]          (default build dir: build-bench, Release)
#
# Makes 2000 files of 4-64 KiB and 4 files of 128 MiB, serves them from nginx over HTTPS on
# 127.0.0.1 and compares download_all alone with baselines doing the same work:
#   cold: into an empty folder  vs  eight curl processes at once, one per share of the files
#         (about equal bytes each), fetch alone, and then eight `openssl dgst -sha256`
#         processes at once checking the files
#   warm: over the complete folder (every file valid)  vs  the floor: the same files read and
#         hashed by our own check on eight threads, nothing else (and vs the eight checks)
# Beside each baseline that starts processes it prints what they cost to start: the same
# processes over empty shares.
# Sizes and runs: SMALL_FILES, SMALL_MIN_KIB, SMALL_MAX_KIB, LARGE_FILES, LARGE_MIB, RUNS.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
NAME=zern-sync-bench
TARGETS=""
LABEL=download_all

ours_command() { OURS=("$BUILD/bench/sync_bench" download "$WORK/src/items.txt" "$1" "$PORT" "$CA"); }

source "$ROOT/bench/lib/sync_common.sh"
