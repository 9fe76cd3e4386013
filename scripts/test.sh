#!/bin/sh
# Installs the prerequisites, then builds and runs every test twice: a
# Release build with warnings as errors (with the fuzzer's run), and the
# same under AddressSanitizer and UndefinedBehaviorSanitizer. CI runs this.
set -eu
cd "$(dirname "$0")/.."

scripts/prerequisites.sh test
# The browser driver for the end-to-end tests; it downloads no browser.
npm ci --prefix tests/e2e --no-audit --no-fund
# zig, the macOS cross-toolchain (x86_64 Linux only: npm skips it elsewhere).
npm ci --prefix tests/macos --no-audit --no-fund

cmake --preset ci
cmake --build --preset ci
ctest --preset ci

cmake --preset sanitize
cmake --build --preset sanitize
# Apple's AddressSanitizer refuses detect_leaks=1 and would stop every test.
if [ "$(uname -s)" = Darwin ]; then
	ctest --preset sanitize-macos
else
	ctest --preset sanitize
fi
