#!/bin/sh
# Builds a real SCIP index for the decode benchmark: copies scip-typescript's own
# TypeScript sources and TypeScript's bundled declaration files into a scratch
# project and runs the pinned scip-typescript over it.
#   usage: make_scip_index.sh OUT_DIR    (writes OUT_DIR/index.scip)
set -eu
out=${1:?usage: make_scip_index.sh OUT_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
deps=$here/deps/node_modules
proj=$out/project
rm -rf "$proj"
mkdir -p "$proj/src" "$proj/typings"
cp -R "$deps/@sourcegraph/scip-typescript/src/." "$proj/src/"
cp "$deps/typescript/lib/typescript.d.ts" "$deps/typescript/lib/"lib.es20*.d.ts "$proj/typings/"
ln -s "$deps" "$proj/node_modules"
cat > "$proj/tsconfig.json" <<'JSON'
{
  "compilerOptions": {
    "target": "es2019", "module": "commonjs", "moduleResolution": "node",
    "lib": ["esnext"], "skipLibCheck": true, "noEmit": true, "resolveJsonModule": true
  },
  "include": ["src/**/*", "typings/**/*"]
}
JSON
cd "$proj"
"$deps/.bin/scip-typescript" index --output "$out/index.scip" >/dev/null
ls -l "$out/index.scip"
