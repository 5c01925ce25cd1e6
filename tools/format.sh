#!/usr/bin/env bash
# Formats the project's C++ sources with clang-format (.clang-format at the
# top). The generated data dictionary table is left as its generator writes it.
#   tools/format.sh          rewrite the files
#   tools/format.sh --check  list the files that differ, exit 1 if any
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cpp.in' | grep -v '^src/dicom/DataDictionaryTable.cpp$')
if [ "${1:-}" = --check ]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
