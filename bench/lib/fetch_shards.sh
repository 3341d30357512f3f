#!/usr/bin/env bash
# The baselines' fetch: one curl process per share of the files (written by write_fetch_shards
# in bench_common.sh, about equal bytes each), all at once, each over its own connection.
#   fetch_shards.sh <share-dir> <ca-file> [curl options...]
set -u
dir=$1 ca=$2
shift 2
pids=()
for cfg in "$dir"/share-*.cfg; do
  [ -e "$cfg" ] || continue
  curl --silent --no-progress-meter --show-error --fail --create-dirs --cacert "$ca" "$@" --config "$cfg" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
