#!/usr/bin/env bash
# Our encoder against ONNX Runtime on a random model shaped like bge-m3
# (hidden 1024, 24 layers, 16 heads, feed-forward 4096; a small vocabulary, so
# the embedding table is 1.2 MB instead of 1 GB), batch 8.
#
#   bench/embeddings/run.sh prepare          writes the model folder and its ONNX graph under $WORK
#   bench/embeddings/run.sh ours T THREADS   one process of our encoder
#   bench/embeddings/run.sh ort T THREADS    one process of ONNX Runtime
#
# Each process times VORLAN_BENCH_ITERATIONS batches (default 2) after one
# untimed batch and prints tokens per second. Run the two alternately in one
# sitting, e.g. with /usr/bin/time -v for whole-process and system time. Needs
# BUILD_DIR (default ./build) configured with -DVORLAN_BUILD_BENCH=ON and built,
# Debian's python3-onnx and python3-numpy for the graph, and npm: the first
# `ort` installs the onnxruntime-node version pinned by
# tests/embeddings/reference/package-lock.json under $WORK/ort.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
WORK="${WORK:-/tmp/vorlan-embeddings-bench}"

# The pinned ONNX Runtime, installed once from the lock file (scripts off: the
# CPU library ships in the package; the install script only fetches GPU ones).
prepare_ort() {
  local dir="$WORK/ort" lock="$root/tests/embeddings/reference/package-lock.json"
  if [[ -f "$dir/node_modules/onnxruntime-node/package.json" ]] && cmp -s "$lock" "$dir/package-lock.json"; then
    return
  fi
  mkdir -p "$dir"
  cp "$root/tests/embeddings/reference/package.json" "$lock" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund >&2)
}

case "${1:-}" in
  prepare)
    mkdir -p "$WORK"
    "$BUILD_DIR/bin/write_tiny_model" "$WORK/model" xlmr cls F32 1024 24 16 4096 8194 2>/dev/null
    /usr/bin/python3 "$root/tests/embeddings/reference/export_onnx.py" "$WORK/model" "$WORK/model.onnx"
    prepare_ort
    echo "model: $WORK/model, graph: $WORK/model.onnx"
    ;;
  ours)
    OPENBLAS_NUM_THREADS="$3" VORLAN_BENCH_MODEL="$WORK/model" \
      exec "$BUILD_DIR/bin/bench_embeddings" --benchmark_filter="T:$2/"
    ;;
  ort)
    prepare_ort
    VORLAN_BENCH_ORT="$WORK/ort/node_modules" \
      exec node "$here/ort_bench.js" "$WORK/model.onnx" "$3" "$2" "${VORLAN_BENCH_ITERATIONS:-2}"
    ;;
  *) sed -n '2,17p' "$0"; exit 2 ;;
esac
