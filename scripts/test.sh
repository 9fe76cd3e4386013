#!/bin/sh
# Installs the prerequisites, builds everything with warnings as errors and
# runs every test. CI runs exactly this.
set -eu
cd "$(dirname "$0")/.."

scripts/prerequisites.sh test
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
