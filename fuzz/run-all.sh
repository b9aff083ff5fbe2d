#!/usr/bin/env bash
# Runs every built fuzz target over its seed corpus for a bounded number of runs.
set -euo pipefail
build=${1:-build/fuzz}
here=$(cd "$(dirname "$0")" && pwd)
runs=${FUZZ_RUNS:-20000}
status=0
for bin in $(find "$build/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort); do
  name=$(basename "$bin")
  corpus="$here/corpus/$name"
  work=$(mktemp -d)
  echo "--- $name ($runs runs)"
  if [ -d "$corpus" ]; then cp -r "$corpus"/. "$work"/; fi
  # A target whose inputs run longer than libFuzzer's default length gets its
  # own limit, so that mutations reach its later parts.
  extra=()
  case "$name" in
    fuzz_device_plug_cycle) extra=(-max_len=16384) ;;
  esac
  "$bin" -runs="$runs" -max_total_time=60 -rss_limit_mb=4096 ${extra[@]+"${extra[@]}"} "$work" || status=1
  rm -rf "$work"
done
exit $status
