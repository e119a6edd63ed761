#!/bin/bash
# Latency of `vorlan watch`: the time from saving one tracked file to the
# "[watch] <slug> reindexed" line, over an already indexed repository.
#   1. `vorlan index <repo> --no-semantic [flags]` into a fresh data directory
#   2. `vorlan watch <repo> --debounce D --no-semantic [flags]` in the background
#   3. RUNS times: append a line to <file>, wait for the next "reindexed" line
#      (the file is restored at the end); then, as the reference measured in
#      the same round on the same noisy machine, time one `vorlan reindex` of
#      the now unchanged repository (no file event, so the watcher stays idle)
# Prints the medians of both, and of the watch latency less the debounce less
# the reindex, which is what watching adds: the wait for the next poll.
#
#   bench/cli/watch_latency.sh <repo> <file-to-touch> [runs] [debounce] [extra flags...]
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

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
latency=() reindex=() added=()
for i in $(seq "$runs"); do
  start=$(date +%s.%N)
  printf '\n/* touched %s */\n' "$RANDOM$RANDOM" >>"$repo/$touch_file"
  until [ "$(grep -c "^\[watch\] $slug reindexed$" "$work/out")" -ge "$i" ]; do
    grep -q "reindex failed" "$work/err" && { cat "$work/err"; exit 1; }
    sleep 0.01
  done
  end=$(date +%s.%N)
  vorlan reindex "$slug" --no-semantic >/dev/null 2>"$work/reindex-err" || { cat "$work/reindex-err"; exit 1; }
  done_at=$(date +%s.%N)
  latency+=("$(echo "$end - $start" | bc -l)")
  reindex+=("$(echo "$done_at - $end" | bc -l)")
  added+=("$(echo "$end - $start - $debounce - ($done_at - $end)" | bc -l)")
done
printf 'save -> "[watch] %s reindexed", debounce %ss: median %.2f s (runs: %s)\n' "$slug" "$debounce" \
  "$(median "${latency[@]}")" "$(printf '%.2f ' "${latency[@]}")"
printf 'vorlan reindex, same rounds:      median %.2f s (runs: %s)\n' \
  "$(median "${reindex[@]}")" "$(printf '%.2f ' "${reindex[@]}")"
printf 'latency - debounce - reindex:     median %.2f s (runs: %s)\n' \
  "$(median "${added[@]}")" "$(printf '%.2f ' "${added[@]}")"
