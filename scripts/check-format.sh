#!/usr/bin/env bash
# Checks that every C++ file of the project (not the build folders, not
# node_modules) is formatted as .clang-format says, with Debian's
# clang-format-14 (another version formats some constructs differently).
# Names each file that is not and fails; `clang-format-14 -i FILE` fixes it.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
command -v "$fmt" >/dev/null || { echo "$fmt is missing: apt-get install clang-format-14" >&2; exit 1; }
mapfile -d '' files < <(find . \( -path './build*' -o -path './.git' -o -name node_modules \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
bad=()
for f in "${files[@]}"; do
  "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("${f#./}")
done
if ((${#bad[@]})); then
  printf 'not formatted as .clang-format says (%s -i FILE fixes it):\n' "$fmt" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "formatting: ${#files[@]} C++ files as .clang-format says"
