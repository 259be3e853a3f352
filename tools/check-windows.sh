#!/usr/bin/env bash
# Compile check of the Windows-only sources (*_win.cpp) with the MinGW-w64 cross compiler. They are kept free
# of Qt, so the check needs nothing but the compiler; without it the check is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
if ! command -v "$compiler" >/dev/null; then
  echo "check-windows: $compiler not found, skipped" >&2
  exit 0
fi

mapfile -t sources < <(find src -name '*_win.cpp' | sort)
for source in "${sources[@]}"; do
  "$compiler" -std=c++17 -Wall -Wextra -Werror -fsyntax-only -Isrc "$source"
done
echo "check-windows: ${#sources[@]} files compile for Windows" >&2
