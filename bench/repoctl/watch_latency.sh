#!/bin/bash
# Latency of `vorlan watch`: the time from saving one tracked file to the
# "[watch] <slug> reindexed" line, over an already indexed repository.
#   1. `vorlan index <repo> --no-semantic [flags]` into a fresh data directory
#   2. `vorlan watch <repo> --debounce D --no-semantic [flags]` in the background
#   3. RUNS times: append a line to <file>, wait for the next "reindexed" line
#      (the file is restored at the end)
# Prints each run's seconds, the median, and the median less the debounce.
#
#   bench/repoctl/watch_latency.sh <repo> <file-to-touch> [runs] [debounce] [extra flags...]
#
# `vorlan`, `scip`, `zoekt-git-index` and the SCIP indexers must be on PATH
# (e.g. PATH=<build>/bin:deps/node_modules/.bin:$PATH). Run by hand only.
set -euo pipefail
repo=$(realpath "$1")
touch_file=$2
runs=${3:-5}
debounce=${4:-1.0}
shift $(( $# < 4 ? $# : 4 ))
flags=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlan-bench-XXXXXX")
cp "$repo/$touch_file" "$work/saved"
watcher=
cleanup() {
  [ -n "$watcher" ] && kill -INT "$watcher" 2>/dev/null && wait "$watcher" || true
  cp "$work/saved" "$repo/$touch_file"
  rm -rf "$work"
}
trap cleanup EXIT
export VORLAN_DATA_DIR="$work/data"
slug=$(basename "$repo" | tr 'A-Z' 'a-z')

vorlan index "$repo" --no-semantic "${flags[@]}" >/dev/null
vorlan watch "$repo" --debounce "$debounce" --no-semantic "${flags[@]}" >"$work/out" 2>"$work/err" &
watcher=$!
until grep -q "Ctrl+C to stop" "$work/out"; do sleep 0.01; done

times=()
for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  printf '\n/* touched %s */\n' "$RANDOM$RANDOM" >>"$repo/$touch_file"
  until [ "$(grep -c "^\[watch\] $slug reindexed$" "$work/out")" -ge "$i" ]; do
    grep -q "reindex failed" "$work/err" && { cat "$work/err"; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  times+=("$(echo "$end - $start" | bc -l)")
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
printf 'save -> "[watch] %s reindexed", debounce %ss: median %.2f s, less the debounce %.2f s (runs: %s)\n' \
  "$slug" "$debounce" "$median" "$(echo "$median - $debounce" | bc -l)" "$(printf '%.2f ' "${times[@]}")"
