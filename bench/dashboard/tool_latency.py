#!/usr/bin/env python3
"""Latency of each tool of the dashboard's tool console on a real TypeScript
project, by hand:

  1. builds a git repository of scip-typescript's own sources and TypeScript's
     bundled declaration files (the project of the SCIP decode benchmark);
  2. indexes it with `vorlan index --scip` (the real scip-typescript), with
     the semantic stage when VORLAN_EMBEDDING_MODEL names a model folder;
  3. starts `vorlan dashboard` on a free loopback port and calls every tool
     through POST /api/tools/<name>/invoke: one cold call, then RUNS warm ones;
     prints the median and the slowest of the tool's own elapsedMs and of the
     whole HTTP round trip.

  bench/dashboard/tool_latency.py [runs]

`vorlan`, `scip`, `zoekt-git-index`, `zoekt-webserver` and scip-typescript must
be on PATH (e.g. PATH=<build>/bin:deps/node_modules/.bin:$PATH). indexRepo is
called once: a second call only reports the run the first one started.
Run by hand only; nothing here is part of the test suite.
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
HERE = os.path.dirname(os.path.abspath(__file__))
DEPS = os.path.join(HERE, "..", "..", "deps", "node_modules")


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def make_project(root):
    src = os.path.join(DEPS, "@sourcegraph", "scip-typescript", "src")
    shutil.copytree(src, os.path.join(root, "src"))
    os.makedirs(os.path.join(root, "typings"))
    lib = os.path.join(DEPS, "typescript", "lib")
    for name in os.listdir(lib):
        if name == "typescript.d.ts" or (name.startswith("lib.es20") and name.endswith(".d.ts")):
            shutil.copy(os.path.join(lib, name), os.path.join(root, "typings"))
    os.symlink(os.path.realpath(DEPS), os.path.join(root, "node_modules"))
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("node_modules\n")
    with open(os.path.join(root, "tsconfig.json"), "w") as f:
        json.dump({"compilerOptions": {"target": "es2019", "module": "commonjs", "moduleResolution": "node",
                                       "lib": ["esnext"], "skipLibCheck": True, "noEmit": True,
                                       "resolveJsonModule": True},
                   "include": ["src/**/*", "typings/**/*"]}, f)
    sh("git", "init", "-q", root)
    sh("git", "-C", root, "add", "-A")
    sh("git", "-C", root, "-c", "user.email=b@b", "-c", "user.name=bench", "commit", "-q", "-m", "project")


def position(root, path, needle):
    """Zero-based (line, character) of the first occurrence of needle in path."""
    with open(os.path.join(root, path), encoding="utf-8") as f:
        for n, line in enumerate(f):
            at = line.find(needle)
            if at >= 0:
                return n, at
    raise SystemExit(f"{needle!r} not found in {path}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def invoke(port, tool, body):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/tools/{tool}/invoke", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    t0 = time.perf_counter()
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            payload = json.load(r)
    except urllib.error.HTTPError as e:
        raise SystemExit(f"{tool}: {e.code} {e.read().decode()}")
    return payload, (time.perf_counter() - t0) * 1000


def main():
    work = tempfile.mkdtemp(prefix="vorlan-bench-tools-")
    dash = None
    try:
        repo = os.path.join(work, "scipts")
        os.makedirs(repo)
        make_project(repo)
        env = dict(os.environ, VORLAN_DATA_DIR=os.path.join(work, "data"))
        semantic = bool(os.environ.get("VORLAN_EMBEDDING_MODEL"))
        t0 = time.perf_counter()
        out = sh("vorlan", "index", repo, "--scip", "--semantic" if semantic else "--no-semantic", env=env)
        slug = out.split("indexed ", 1)[1].split()[0]
        files = len(sh("git", "-C", repo, "ls-files").splitlines())
        print(f"project: {files} tracked files; vorlan index --scip{' --semantic' if semantic else ''}: "
              f"{time.perf_counter() - t0:.1f} s; slug {slug}")

        port = free_port()
        dash = subprocess.Popen(["vorlan", "dashboard", "--port", str(port), "--no-open"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        dash.stdout.readline()  # the banner: listening

        use = position(repo, "src/FileIndexer.ts", "methodDescriptor(")
        decl = position(repo, "src/Descriptor.ts", "methodDescriptor")
        calls = [
            ("documentSymbols", {"repo": slug, "path": "src/FileIndexer.ts"}),
            ("goToDefinition", {"repo": slug, "path": "src/FileIndexer.ts", "line": use[0], "character": use[1]}),
            ("findReferences", {"repo": slug, "path": "src/Descriptor.ts", "line": decl[0], "character": decl[1]}),
            ("callHierarchy", {"repo": slug, "symbol": "methodDescriptor"}),
            ("typeHierarchy", {"repo": slug, "symbol": "InferredProject"}),
            ("getIndexStatus", {"repo": slug}),
            ("searchCode", {"query": "methodDescriptor", "repo": slug}),
            ("semanticSearch", {"repo": slug, "query": "format a symbol descriptor as a string"}),
            ("blastRadius", {"symbol_or_package": "methodDescriptor", "repo": slug}),
        ]
        print(f"{'tool':16} {'cold ms':>9} {'median ms':>10} {'max ms':>9} {'http median':>12}  answer")
        for tool, body in calls:
            if tool == "semanticSearch" and not semantic:
                print(f"{tool:16} {'(no model: set VORLAN_EMBEDDING_MODEL)':>43}")
                continue
            cold, _ = invoke(port, tool, body)
            elapsed, wall = [], []
            for _ in range(RUNS):
                payload, ms = invoke(port, tool, body)
                elapsed.append(payload["elapsedMs"])
                wall.append(ms)
            result = payload["result"]
            size = ", ".join(f"{k} {len(v)}" for k, v in result.items() if isinstance(v, list))
            print(f"{tool:16} {cold['elapsedMs']:9.1f} {statistics.median(elapsed):10.1f} {max(elapsed):9.1f} "
                  f"{statistics.median(wall):12.1f}  {size}")
        payload, ms = invoke(port, "indexRepo", {"repo_path": repo})
        print(f"{'indexRepo':16} {payload['elapsedMs']:9.1f} {'(once: starts a detached run)':>33}")
        # Let the run indexRepo started finish before its data directory goes.
        deadline = time.time() + 600
        while time.time() < deadline:
            job = invoke(port, "getIndexStatus", {"repo": slug})[0]["result"]["indexing"]
            if not job or job["state"] not in ("running", "starting"):
                break
            time.sleep(1)
    finally:
        if dash:
            dash.send_signal(2)
            dash.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
