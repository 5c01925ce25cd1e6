#!/usr/bin/env bash
# The mixed soak run (scripts/soak.py) against the sanitizer build: 16
# modalities querying, 4 HL7 senders, MPPS in progress and completed, the
# database's write lock held by another connection for a while, one kill -9
# and restart in the middle; then every acknowledged order and MPPS answer
# must be in the database, every refused MPPS message must have changed
# nothing, the database intact, no sanitizer report.
#   bash scripts/soak.sh [seconds, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/deps.sh test
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRAPEL_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$(nproc)" --target VANTIK
python3 scripts/soak.py --vantik build-asan/src/programs/VANTIK --seconds "$seconds"
