#!/usr/bin/env bash
# Installs the outside programs the installed `vorlan` runs, after
# `cmake --install` has put vorlan itself under PREFIX:
#
#   PREFIX=DIR tools/install-tools.sh
#
# - the pinned SCIP indexers (scip-typescript, scip-python) with every npm
#   package they load, copied from deps/node_modules into
#   $PREFIX/libexec/vorlan/node_modules, so that they run without this checkout
#   (Node.js itself comes from the system);
# - links in $PREFIX/bin to those indexers and to the stand-ins that
#   `cmake --install` put in $PREFIX/libexec/vorlan (the scip converter and the
#   Zoekt pair), each only where no program of that name is on PATH already.
#
# PREFIX defaults to /usr/local, DEPS_DIR to this checkout's deps/node_modules.
# Safe to run again. setup.sh runs it; the tests run it with a scratch PREFIX.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PREFIX="${PREFIX:-/usr/local}"
DEPS_DIR="${DEPS_DIR:-$here/../deps/node_modules}"
bindir="$PREFIX/bin"
libexec="$PREFIX/libexec/vorlan"

step() { printf '==> %s\n' "$*"; }
die() { printf 'install-tools.sh: %s\n' "$*" >&2; exit 1; }

command -v node >/dev/null || die "Node.js is required"
[ -d "$libexec" ] || die "$libexec is missing: run cmake --install first"
mkdir -p "$bindir"

# --- the SCIP indexers -------------------------------------------------------
# A fresh copy replaces the old one whole, so that no file of an older pin
# stays behind.
modules="$libexec/node_modules"
staging="$libexec/.node_modules.new"
rm -rf "$staging"
node "$here/copy-node-packages.js" "$DEPS_DIR" "$staging" @sourcegraph/scip-typescript @sourcegraph/scip-python \
  || die "copying the SCIP indexers from $DEPS_DIR failed (run ./setup.sh --deps-only)"
rm -rf "$modules.old"
[ -e "$modules" ] && mv "$modules" "$modules.old"
mv "$staging" "$modules"
rm -rf "$modules.old"

# The program of a package's "bin" entry `tool`.
bin_of() {
  node -e '
    const [dir, tool] = process.argv.slice(1);
    const bin = require(dir + "/package.json").bin;
    process.stdout.write(typeof bin === "string" ? bin : bin[tool]);' "$1" "$2"
}

# A link of ours: made by this script, or by an earlier setup.sh that linked
# the indexers into a checkout's deps/node_modules.
ours() {
  local target
  [ -L "$1" ] || return 1
  target="$(readlink "$1")"
  case "$target" in
    "$libexec"/*|*/deps/node_modules/*) return 0 ;;
  esac
  return 1
}

for tool in scip-typescript scip-python; do
  package="$modules/@sourcegraph/$tool"
  target="$package/$(bin_of "$package" "$tool")"
  [ -f "$target" ] || die "$tool has no program in $package"
  link="$bindir/$tool"
  if [ -e "$link" ] && ! ours "$link"; then
    echo "note: keeping the existing $link"
  else
    ln -sfn "$target" "$link"
    step "installed $tool ($(node -p "require('$package/package.json').version")) into $libexec, linked into $bindir"
  fi
done

# --- the stand-ins -----------------------------------------------------------
# The scip converter and the Zoekt pair (zoekt-git-index, zoekt-webserver) are
# this project's stand-ins: linked only where no program of that name is on
# PATH already. The Zoekt pair goes together: our web server reads only our
# own shards, so where either real Zoekt program is installed neither
# stand-in is linked.

# The program of that name on PATH when it is not our stand-in, else nothing.
foreign_tool() {
  local found
  found="$(command -v "$1" || true)"
  if [ -n "$found" ] && [ "$(readlink -f "$found")" != "$(readlink -f "$libexec/$1")" ]; then
    echo "$found"
  fi
}
link_stand_in() {
  ln -sfn "$libexec/$1" "$bindir/$1"
  step "linked the $1 stand-in into $bindir"
}
if [ -n "$(foreign_tool scip)" ]; then
  echo "note: using the scip already on PATH ($(foreign_tool scip)); the stand-in stays in $libexec"
else
  link_stand_in scip
fi
real_zoekt="$(foreign_tool zoekt-git-index)$(foreign_tool zoekt-webserver)"
if [ -n "$real_zoekt" ]; then
  echo "note: using the Zoekt already on PATH; the zoekt-git-index and zoekt-webserver stand-ins stay in $libexec"
else
  link_stand_in zoekt-git-index
  link_stand_in zoekt-webserver
fi
case ":$PATH:" in
  *":$bindir:"*) ;;
  *) echo "note: add $bindir to PATH so that vorlan finds its tools" ;;
esac
