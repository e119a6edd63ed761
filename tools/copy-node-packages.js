// Copies npm packages with everything they need at run time out of an
// installed node_modules tree into another one, so that the copy runs without
// the tree it came from.
//
//   node copy-node-packages.js FROM_NODE_MODULES TO_NODE_MODULES PACKAGE...
//
// Each package's dependencies (and the optional ones that are installed) are
// found the way Node finds them: in the nested node_modules of the package
// that needs them, then in those of its ancestors. Each package found is
// copied to the same place relative to TO_NODE_MODULES, without its nested
// node_modules (the packages in there that are needed are copied themselves).
// TO_NODE_MODULES must not exist. Prints nothing; exits 1 with one line on
// standard error when a package or a required dependency is missing.
'use strict';
const fs = require('fs');
const path = require('path');

function fail(message) {
  process.stderr.write(`copy-node-packages: ${message}\n`);
  process.exit(1);
}

const [from, to, ...wanted] = process.argv.slice(2);
if (!from || !to || wanted.length === 0)
  fail('usage: copy-node-packages.js FROM_NODE_MODULES TO_NODE_MODULES PACKAGE...');
if (fs.existsSync(to)) fail(`${to} exists already`);

// Packages are named by their directory relative to the parent of `from`:
// "node_modules/a", "node_modules/a/node_modules/b".
const base = path.dirname(path.resolve(from));
const exists = (dir) => fs.existsSync(path.join(base, dir, 'package.json'));

// The directory of `name` as the package in `dir` finds it, or null.
function resolve(dir, name) {
  for (let at = dir; ; ) {
    const candidate = path.posix.join(at, 'node_modules', name);
    if (exists(candidate)) return candidate;
    if (at === '') return null;
    // Up to the package whose node_modules holds `at`.
    const parts = at.split('/');
    at = parts.slice(0, parts.lastIndexOf('node_modules')).join('/');
  }
}

const found = new Set();
const queue = [];
for (const name of wanted) {
  const dir = path.posix.join(path.basename(path.resolve(from)), name);
  if (!exists(dir)) fail(`${name} is not installed in ${from}`);
  queue.push(dir);
}
while (queue.length > 0) {
  const dir = queue.shift();
  if (found.has(dir)) continue;
  found.add(dir);
  const manifest = JSON.parse(fs.readFileSync(path.join(base, dir, 'package.json'), 'utf8'));
  const optional = Object.keys(manifest.optionalDependencies || {});
  for (const name of [...Object.keys(manifest.dependencies || {}), ...optional]) {
    const at = resolve(dir, name);
    if (at !== null) queue.push(at);
    else if (!optional.includes(name)) fail(`${dir} needs ${name}, which is not installed`);
  }
}

function copy(source, target, nested) {
  fs.mkdirSync(target, { recursive: true });
  for (const entry of fs.readdirSync(source, { withFileTypes: true })) {
    if (nested && entry.name === 'node_modules') continue;
    const s = path.join(source, entry.name);
    const t = path.join(target, entry.name);
    if (entry.isDirectory()) {
      copy(s, t, false);
    } else if (entry.isSymbolicLink()) {
      fs.symlinkSync(fs.readlinkSync(s), t);
    } else {
      fs.copyFileSync(s, t);
      fs.chmodSync(t, fs.statSync(s).mode & 0o7777);
    }
  }
}

// Below `to`, each package keeps its place below `from`.
const top = path.basename(path.resolve(from));
for (const dir of [...found].sort())
  copy(fs.realpathSync(path.join(base, dir)), path.join(to, path.posix.relative(top, dir)), true);
