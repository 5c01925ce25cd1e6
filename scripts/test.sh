#!/usr/bin/env bash
# Installs every dependency, builds everything and runs every test twice: in
# the Release build that users and packagers make (here with warnings as
# errors) and in the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer, leaks included).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)
start=$(date +%s)

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRAPEL_WERROR=ON
cmake --build build-release -j "$jobs"
(cd build-release && ctest --output-on-failure -j "$jobs" --timeout 600)
echo "test.sh: the build and its tests took $(($(date +%s) - start)) s"

# The benchmarks are built above; the sanitizer build leaves them out.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRAPEL_WERROR=ON \
  -DOSTRAPEL_SANITIZE=ON -DOSTRAPEL_BENCH=OFF
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600)
echo "test.sh: both builds and their tests took $(($(date +%s) - start)) s"
