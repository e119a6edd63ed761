#!/bin/bash
# Lexical search over one git repository, by hand:
#   1. zoekt-git-index into a fresh directory (build time, shard size, corpus size),
#      again with nothing changed, and again after a one-file commit in a
#      shared clone (the repository itself is not touched);
#   2. zoekt-webserver over the shards and 100 queries drawn from the tree
#      (40 literals, 30 phrases, 30 regular expressions), each timed through
#      the search module's client (median of 3), p50 and p95 per kind;
#   3. the same queries with `git grep -c` over the work tree, as a reference.
#
#   bench/search/lexical.sh <repo> [runs]
#
# zoekt-git-index, zoekt-webserver and bench_zoekt_queries must be on PATH
# (e.g. PATH=<build>/bin:$PATH). Run by hand only.
set -euo pipefail
repo=$(realpath "$1")
runs=${2:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorlan-bench-XXXXXX")
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }
timed() {  # seconds of one run of the command
  local t0 t1
  t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
  echo "scale=3; ($t1 - $t0) / 1000000000" | bc
}

corpus=$(git -C "$repo" ls-tree -r -l HEAD | awk '$2 == "blob" && $4 <= 2097152 { s += $4 } END { print s }')
fresh=$(for _ in $(seq "$runs"); do rm -rf "$work/idx"; timed zoekt-git-index -index "$work/idx" "$repo"; done | median)
size=$(du -sb "$work/idx" | cut -f1)
same=$(for _ in $(seq "$runs"); do timed zoekt-git-index -index "$work/idx" "$repo"; done | median)
git clone -q --shared --no-checkout "$repo" "$work/clone"
git -C "$work/clone" config zoekt.name "$(basename "$repo")"
one=$(for i in $(seq "$runs"); do
  (cd "$work/clone" && git read-tree HEAD &&
   blob=$(printf 'int bench_marker_%s;\n' "$i" | git hash-object -w --stdin) &&
   git update-index --add --cacheinfo "100644,$blob,bench_marker.c" &&
   c=$(git -c user.email=b@b -c user.name=b commit-tree "$(git write-tree)" -p HEAD -m "bench $i") &&
   git update-ref HEAD "$c")
  timed zoekt-git-index -index "$work/idx" "$work/clone"
done | median)
printf 'corpus (files <= 2 MB)     %10.1f MB\n' "$(echo "$corpus / 1000000" | bc -l)"
printf 'shards                     %10.1f MB  (%.2f x corpus, %s files)\n' "$(echo "$size / 1000000" | bc -l)" \
  "$(echo "$size / $corpus" | bc -l)" "$(ls "$work/idx" | wc -l)"
printf 'fresh build                %10.2f s   (%.1f MB/s)\n' "$fresh" "$(echo "$corpus / 1000000 / $fresh" | bc -l)"
printf 'rebuild, nothing changed   %10.2f s\n' "$same"
printf 'rebuild, one file added    %10.2f s\n' "$one"

# Queries from the tree itself, fixed by a seeded shuffle (head ends the
# listings early, so no pipefail here).
set +o pipefail
seeded() { shuf -n "$1" --random-source=<(yes vorlan); }
git -C "$repo" grep -h -o -I -E '\b[a-z][a-z0-9_]{7,24}\b' -- '*.c' '*.h' '*.py' '*.go' '*.ts' '*.js' 2>/dev/null |
  head -300000 | sort | uniq -c | awk '$1 >= 3 { print $2 }' > "$work/idents"
git -C "$repo" grep -h -o -I -E '[a-z]{4,12} [a-z]{3,12} [a-z]{4,12}' -- '*.c' '*.h' '*.py' '*.go' '*.md' 2>/dev/null |
  head -300000 | sort -u > "$work/phrases"
{
  seeded 40 < "$work/idents" | sed 's/^/literal\t/'
  seeded 30 < "$work/phrases" | sed 's/^\(.*\)$/phrase\t"\1"/'
  seeded 30 < "$work/idents" | awk '{ printf "regex\t%s[a-z0-9_]*\\(\n", substr($1, 1, 6) }'
} > "$work/queries"
set -o pipefail

zoekt-webserver -index "$work/idx" -listen 127.0.0.1:0 -rpc 2> "$work/server.log" &
server=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/server.log" && break; sleep 0.1; done
base=$(grep -o 'http://[0-9.:]*' "$work/server.log" | head -1)
bench_zoekt_queries --base-url "$base" --queries "$work/queries" --rounds 3 | tail -4

# git grep: one process per query, the same texts (phrases without quotes,
# regular expressions as extended ones), case-insensitive as Zoekt takes
# lower-case queries.
while IFS=$'\t' read -r kind q; do
  case "$kind" in
    literal) args=(-F -e "$q") ;;
    phrase) q=${q#\"}; q=${q%\"}; args=(-F -e "$q") ;;
    regex) args=(-E -e "$q") ;;
  esac
  ms=$(for _ in 1 2 3; do
    t0=$(date +%s%N); git -C "$repo" grep -c -I -i "${args[@]}" >/dev/null || true; t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 ))
  done | sort -n | sed -n 2p)
  echo "$kind $ms"
done < "$work/queries" > "$work/gitgrep"
for kind in literal phrase regex all; do
  if [ "$kind" = all ]; then sel=cat; else sel="grep ^$kind "; fi
  $sel < "$work/gitgrep" | awk '{ print $2 / 1000 }' | sort -n > "$work/t"
  n=$(wc -l < "$work/t")
  p50=$(sed -n "$(( (n - 1) * 50 / 100 + 1 ))p" "$work/t")
  p95=$(sed -n "$(( (n - 1) * 95 / 100 + 1 ))p" "$work/t")
  printf 'git grep %-8s n=%3d  p50 %8.2f ms  p95 %8.2f ms\n' "$kind" "$n" "$p50" "$p95"
done
