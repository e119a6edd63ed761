#!/bin/bash
# Wall time and peak memory of the vorlan index run over one git repository:
#   1. `vorlan index <repo> --no-scip --no-semantic` into a fresh data directory
#   2. an immediate `vorlan reindex` with nothing changed (the SCIP choice persists)
#   3. a reindex after one tracked file's content changed (restored afterwards)
#   4. `ctags -R` over the same tree, as a reference
# Each is run RUNS times (default 3); the median wall time and the median peak
# RSS (of the largest process of the run, as GNU time reports it) are printed.
#
#   bench/indexer/index_run.sh <repo> [file-to-touch] [runs]
#
# `vorlan`, `scip`, `zoekt-git-index` and the SCIP indexers must be on PATH
# (e.g. PATH=<build>/bin:deps/node_modules/.bin:$PATH). Run by hand only.
set -euo pipefail
repo=$(realpath "$1")
touch_file=${2:-}
runs=${3:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlan-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
slug=$(basename "$repo" | tr 'A-Z' 'a-z')

measure() {  # label, command...
  local label=$1; shift
  local walls=() mems=()
  for _ in $(seq "$runs"); do
    [ -n "${BEFORE:-}" ] && eval "$BEFORE"
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err"; exit 1; }
    read -r w m <"$work/time"
    walls+=("$w"); mems+=("$m")
    [ -n "${AFTER:-}" ] && eval "$AFTER"
  done
  local wmed mmed
  wmed=$(printf '%s\n' "${walls[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  mmed=$(printf '%s\n' "${mems[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  printf '%-28s median %8.2f s   peak RSS %8.1f MiB   (runs: %s s)\n' "$label" "$wmed" "$(echo "$mmed / 1024" | bc -l)" "${walls[*]}"
}

export VORLAN_DATA_DIR="$work/data"
BEFORE='rm -rf "$work/data"' measure "index --no-scip --no-semantic" vorlan index "$repo" --no-scip --no-semantic
measure "reindex, nothing changed" vorlan reindex "$slug" --no-semantic
if [ -n "$touch_file" ]; then
  cp "$repo/$touch_file" "$work/saved"
  BEFORE='printf "\n// touched %s\n" "$RANDOM$RANDOM" >>"$repo/$touch_file"' \
    AFTER='cp "$work/saved" "$repo/$touch_file"' \
    measure "reindex, one file changed" vorlan reindex "$slug" --no-semantic
fi
BEFORE='rm -f "$work/tags"' measure "ctags -R" ctags -R -f "$work/tags" "$repo"
