#!/usr/bin/env bash
# Sets up what is missing, builds, and runs the whole suite through CTest;
# then the tests of the HTTP server and of the common helpers, which both
# servers stand on, once more under AddressSanitizer and UBSan, which catch
# the memory and lifetime faults an ordinary run passes over.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
BUILD_DIR="${BUILD_DIR:-$here/build}"
SANITIZE_DIR="${SANITIZE_DIR:-$BUILD_DIR-sanitize}"
./setup.sh --deps-only
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLAN_BUILD_TESTS=ON
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 600
# Only those two test binaries and what they link are built here; the other
# suites' placeholders carry no label and are left out.
cmake -S . -B "$SANITIZE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAN_BUILD_TESTS=ON -DVORLAN_SANITIZE=ON
cmake --build "$SANITIZE_DIR" --target test_httpd test_common
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$SANITIZE_DIR" -L '^(httpd|common)$' --output-on-failure \
  -j "$(nproc)" --timeout 600
