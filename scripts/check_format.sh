#!/bin/sh
# The tracked C++ sources follow .clang-format; prints what does not.
set -eu
cd "$(dirname "$0")/.."
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "check_format.sh: every tracked C++ file follows .clang-format"
