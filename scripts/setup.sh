#!/bin/sh
# The user's whole set-up: prerequisites, a Release build, the host copied
# under the user's home, its manifest registered with every installed
# browser, and a doctor report on the result.
set -eu
cd "$(dirname "$0")/.."

scripts/prerequisites.sh build
cmake --preset default -DRAVLO_BUILD_TESTS=OFF
cmake --build --preset default

bridge=build/tools/ravlo-bridge/ravlo-bridge
"$bridge" install-host
"$bridge" install
echo
if "$bridge" doctor; then
	echo "The bridge is set up: every registered browser reaches the host."
else
	echo "The bridge is installed, but the doctor found problems: the fix is under each one."
	echo "Run $bridge doctor again once they are mended."
fi
