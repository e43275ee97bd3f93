#!/usr/bin/env bash
# Builds Mirelo and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh
cd build
ctest --output-on-failure -j"$(nproc)"
cd ..
scripts/fuzz.sh
