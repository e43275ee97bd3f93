#!/usr/bin/env bash
# Builds Mirelo and runs it on its embedded default.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
scripts/build.sh
echo
echo "Mirelo is built in build/bin/. The server arrives with the next step of the project."
