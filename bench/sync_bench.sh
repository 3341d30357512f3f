#!/usr/bin/env bash
# Downloader benchmark. Run from anywhere with one command:
#
#   bench/sync_bench.sh [build-dir]          (default build dir: build-bench, Release)
#
# Builds sync_bench, makes 2000 files of 4-64 KiB and 4 files of 128 MiB, serves them from
# the local fake download host (HTTPS on 127.0.0.1 only) and compares:
#   cold: download_all into an empty folder  vs  curl --parallel --parallel-max 8 + sha256sum -c
#   warm: download_all over the complete folder (every file valid)  vs  one sha256sum -c pass
# It prints wall-clock seconds, the ratio ours/baseline (below 1 is faster) and peak RSS.
# Sizes can be changed with SMALL_FILES, LARGE_FILES and LARGE_MIB in the environment.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
NAME=zern-sync-bench
TARGETS=""
LABEL=download_all

serve_host() { exec "$BUILD/bench/sync_bench" serve "$WORK/src/files" "$WORK/host.info"; }
ours_command() { OURS=("$BUILD/bench/sync_bench" download "$WORK/src/items.txt" "$1" "$PORT" "$CA"); }

source "$ROOT/bench/lib/sync_common.sh"
