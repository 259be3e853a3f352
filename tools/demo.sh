#!/usr/bin/env bash
# The main job: installs what is missing, builds KUV and runs it.
# (For now the console knows its version; the download against the built-in simulator follows.)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUV_BUILD_TESTS=OFF \
  $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
cmake --build build -j"$(nproc)"
build/kuv --version
