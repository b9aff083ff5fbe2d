#!/usr/bin/env bash
# Runs every built fuzz target over its seed corpus for a bounded number of runs,
# as many targets at once as the machine has cores; each target's output is
# printed whole when it ends.
set -euo pipefail
build=${1:-build/fuzz}
here=$(cd "$(dirname "$0")" && pwd)
export FUZZ_HERE=$here FUZZ_RUNS_EACH=${FUZZ_RUNS:-20000}
jobs=${FUZZ_JOBS:-$(nproc)}

run_one() {
  local bin=$1 name work log status=0
  name=$(basename "$bin")
  work=$(mktemp -d)
  log=$(mktemp)
  if [ -d "$FUZZ_HERE/corpus/$name" ]; then cp -r "$FUZZ_HERE/corpus/$name"/. "$work"/; fi
  # A target whose inputs run longer than libFuzzer's default length gets its
  # own limit, so that mutations reach its later parts.
  local extra=()
  case "$name" in
    fuzz_device_plug_cycle) extra=(-max_len=16384) ;;
    fuzz_settings_files) extra=(-max_len=8192) ;;
    fuzz_skin_layout) extra=(-max_len=32768) ;;
  esac
  "$bin" -runs="$FUZZ_RUNS_EACH" -max_total_time=60 -rss_limit_mb=4096 ${extra[@]+"${extra[@]}"} "$work" \
    > "$log" 2>&1 || status=1
  { echo "--- $name ($FUZZ_RUNS_EACH runs)"; cat "$log"; [ $status -eq 0 ] || echo "--- $name FAILED"; }
  rm -rf "$work" "$log"
  return $status
}
export -f run_one

find "$build/fuzz" -maxdepth 2 -type f -name 'fuzz_*' -perm -u+x | sort |
  xargs -r -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}
