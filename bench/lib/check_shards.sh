#!/usr/bin/env bash
# The baseline's check: eight `openssl dgst` processes at once, each over its shard of the
# files (about equal bytes each), each compared with the digests it must print.
#   check_shards.sh <dir> <check-dir> [sha256|sha1]
set -u
cd "$1" || exit 1
pids=()
for list in "$2"/shard-*.list; do
  sums="${list%.list}.sums"
  (xargs -0 -r -a "$list" openssl dgst "-${3:-sha256}" -r | cmp -s - "$sums") &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
