#!/usr/bin/env bash
# Installs every system and npm dependency, builds vorlan and installs it.
#
#   ./setup.sh              everything: dependencies, build, install under $PREFIX
#   ./setup.sh --deps-only  dependencies only (test.sh uses this)
#
# PREFIX defaults to /usr/local; BUILD_DIR to ./build. Safe to run again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
PREFIX="${PREFIX:-/usr/local}"
BUILD_DIR="${BUILD_DIR:-$here/build}"
deps_only=0
for arg in "$@"; do
  case "$arg" in
    --deps-only) deps_only=1 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

step() { printf '==> %s\n' "$*"; }
die() { printf 'setup.sh: %s\n' "$*" >&2; exit 1; }

# --- Debian packages --------------------------------------------------------
APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git sqlite3
  libsqlite3-dev libzstd-dev libprotobuf-dev protobuf-compiler nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  step "installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null \
    || die "apt-get install failed for: ${missing[*]}"
fi

# --- pinned npm packages (tree-sitter runtime, grammars, SCIP indexers) -----
command -v node >/dev/null || die "Node.js is required (it ships with the machine; do not apt-get install npm)"
command -v npm >/dev/null || die "npm is required"
stamp="deps/node_modules/.vorlan-lock.sha256"
want="$(sha256sum deps/package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  step "installing pinned npm packages (npm ci, install scripts off)"
  (cd deps && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || die "npm ci failed in deps/"
  echo "$want" > "$stamp"
fi

[ "$deps_only" -eq 1 ] && exit 0

# --- build and install ------------------------------------------------------
step "configuring ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
  || die "cmake configure failed"
step "building"
cmake --build "$BUILD_DIR" || die "build failed"
step "installing under $PREFIX"
cmake --install "$BUILD_DIR" || die "install failed"
step "done"
