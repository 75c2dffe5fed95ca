#!/usr/bin/env bash
# The C++ sources keep the house style of .clang-format: prints the first
# differences clang-format would make and fails when there are any.
set -euo pipefail
cd "$1"
if ! command -v clang-format >/dev/null; then
  echo "format check: clang-format is not installed (scripts/setup-deps installs it)" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.h' '*.cc' '*.cpp')
else
  mapfile -t files < <(find src include tools tests bench fuzz python examples \( -name '*.h' -o -name '*.cc' \))
fi
if ! out=$(clang-format --dry-run -Werror "${files[@]}" 2>&1); then
  printf '%s\n' "$out" | head -n 40 >&2
  echo "format check: clang-format -i the files named above" >&2
  exit 1
fi
