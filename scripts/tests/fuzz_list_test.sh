#!/usr/bin/env bash
# scripts/fuzz lists exactly the project's fuzz targets, even when the checkout itself sits
# under a folder named "fuzz" and even before anything is built or installed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
project="$tmp/fuzz/checkout"
mkdir -p "$project/scripts" "$project/lib/fuzz/corpus/one" "$project/lib/sub/fuzz" "$project/other" \
  "$project/build/lib/fuzz"
cp "$here/fuzz" "$project/scripts/fuzz"
touch "$project/lib/fuzz/one.cpp" "$project/lib/sub/fuzz/two.cpp" "$project/lib/code.cpp" \
  "$project/other/three.cpp" "$project/lib/fuzz/corpus/one/seed.cpp" "$project/build/lib/fuzz/built.cpp"

got=$("$project/scripts/fuzz" | tr '\n' ' ')
if [ "$got" != "one two " ]; then
  echo "scripts/fuzz listed: $got (expected: one two)" >&2
  exit 1
fi
