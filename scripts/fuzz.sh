#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and gives each a short run.
# Seconds per target: MIRELO_FUZZ_SECONDS (default 15; 0 skips the run).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${MIRELO_FUZZ_SECONDS:-15}
if ! command -v clang++ >/dev/null; then
  # ./test.sh installs clang: there its absence is a failure.
  if [ "${MIRELO_REQUIRE_ALL:-}" = 1 ]; then echo "fuzz: clang++ not found" >&2; exit 1; fi
  echo "fuzz: clang++ not found, skipping"
  exit 0
fi
if [ ! -f build/fuzz/build.ninja ]; then
  cmake -S . -B build/fuzz -G Ninja -DMIRELO_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build build/fuzz -j"$(nproc)"
[ "$secs" -gt 0 ] || exit 0
for t in build/fuzz/bin/fuzz_*; do
  name=$(basename "$t")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  echo "fuzz: $name for ${secs}s"
  "$t" -max_total_time="$secs" -print_final_stats=0 "$corpus" 2>build/fuzz/$name.log \
    || { tail -n 40 build/fuzz/$name.log; exit 1; }
  grep -E '^(#[0-9]+).*DONE' build/fuzz/$name.log | tail -n 1 || true
done
