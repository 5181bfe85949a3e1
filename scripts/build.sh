#!/usr/bin/env bash
# Builds the ovd and ovdctl executables (optimised) into build/release, installing missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVD_TESTS=OFF -DOVD_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target ovd ovdctl
