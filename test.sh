#!/usr/bin/env bash
# Builds Mirelo and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh test
scripts/build.sh

# Real PostgreSQL and MariaDB servers on loopback for the database tests (temporary data
# folders, ports of their own); stopped again however this script ends.
services_dir=$(mktemp -d /tmp/mirelo-services.XXXXXX)
here=$PWD
stop_services() { "$here/scripts/services.sh" stop "$services_dir" || true; rm -rf "$services_dir"; }
trap stop_services EXIT
scripts/services.sh start "$services_dir"
set -a
. "$services_dir/env"
set +a

cd build
ctest --output-on-failure -j"$(nproc)"
cd ..
scripts/fuzz.sh
