#!/usr/bin/env bash
# Builds the service and says what is still missing before it can run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRAPEL_TESTS=OFF -DOSTRAPEL_BENCH=OFF
cmake --build build -j "$(nproc)" --target VANTIK
./build/src/programs/VANTIK
