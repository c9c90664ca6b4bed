#!/usr/bin/env bash
# Fails when the committed help pages or NAMESPACE differ from what
# roxygen2 makes of the comments in R/ (run `make docs` to regenerate).
# Usage: tools/check-docs.sh <scratch directory>
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
rm -rf "$work" && mkdir -p "$work/pkg"
cp -r "$src/DESCRIPTION" "$src/NAMESPACE" "$src/R" "$src/man" "$work/pkg/"
( cd "$work/pkg" && Rscript -e 'roxygen2::roxygenise(load_code = "source")' ) \
  > "$work/roxygen.log" 2>&1 || { cat "$work/roxygen.log"; echo "docs: roxygen2 failed"; exit 1; }
if ! diff -r -u "$src/man" "$work/pkg/man" > "$work/docs.diff" \
   || ! diff -u "$src/NAMESPACE" "$work/pkg/NAMESPACE" >> "$work/docs.diff"; then
  head -60 "$work/docs.diff"
  echo "docs: FAILED: man/ or NAMESPACE differ from what roxygen2 makes of R/ (run make docs)"
  exit 1
fi
echo "docs: man/ and NAMESPACE match the roxygen comments"
