#!/usr/bin/env bash
# Configures build/ and builds it.
#   scripts/build.sh programs   the server, its window program and the client (what ./run.sh runs);
#                               a new build/ is configured without the tests, so that none of the
#                               test packages is needed
#   scripts/build.sh all        everything: tests, benchmarks and test tools too (what ./test.sh runs);
#                               under CI, warnings are errors
# Both use the one build/ folder with the same compiler flags, so that either after the other
# rebuilds nothing it has already built.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
configure=(-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$what" in
  programs)
    # An existing build/ keeps its options (it may be test.sh's, with the tests on).
    [ -f build/build.ninja ] || cmake "${configure[@]}" -DMIRELO_TESTS=OFF
    cmake --build build -j"$(nproc)" --target mirelo-server mirelo-server-gui mirelo-client
    ;;
  all)
    opts=(-DMIRELO_TESTS=ON)
    if [ "${CI:-}" = true ]; then opts+=(-DMIRELO_WERROR=ON); fi
    cmake "${configure[@]}" "${opts[@]}" >/dev/null
    cmake --build build -j"$(nproc)"
    ;;
  *) echo "usage: scripts/build.sh programs|all" >&2; exit 2 ;;
esac
