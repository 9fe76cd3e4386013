#!/bin/sh
# The user's whole set-up: prerequisites, a Release build, ravlo-bridge and
# the host installed under the user's home, the host's manifest registered
# with every installed browser, and a doctor report on the result.
#
# A failed step stops the steps that need it, never the report: the doctor
# still says what state the machine is in, and the exit status is non-zero.
set -u
cd "$(dirname "$0")/.."

bindir="$HOME/.local/bin"
bridge="$bindir/ravlo-bridge"
# A build folder of set-up's own: whatever a developer configured in build/
# (another generator, a debug build) is neither refused nor changed.
builddir=build-setup
failed=

# Runs one step; a failure is remembered for the closing line.
step() {
	"$@" && return 0
	failed="$failed
  $*"
	return 1
}

install_tool() {
	mkdir -p "$bindir" &&
		cp "$builddir/tools/ravlo-bridge/ravlo-bridge" "$bindir/ravlo-bridge.new" &&
		chmod 0755 "$bindir/ravlo-bridge.new" &&
		mv -f "$bindir/ravlo-bridge.new" "$bridge"
}

# Configured before: again with the generator it has, so nothing mismatches.
configure() {
	if [ -f "$builddir/CMakeCache.txt" ]; then
		cmake -S . -B "$builddir" -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF
	else
		cmake -S . -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF
	fi
}

step scripts/prerequisites.sh build &&
	step configure &&
	step cmake --build "$builddir" --config Release &&
	step install_tool &&
	# The host makes only the last level of the folder it records presence
	# in; on a Mac the rest always exists, elsewhere it may not.
	step mkdir -p "$HOME/Library/Application Support/Ravlo" &&
	step "$bridge" install-host &&
	step "$bridge" install

echo
doctor_ok=0
if [ -x "$bridge" ]; then
	"$bridge" doctor && doctor_ok=1
else
	echo "ravlo-bridge was not installed, so there is nothing to check yet."
fi
echo
if [ -x "$bridge" ]; then
	case ":$PATH:" in
	*":$bindir:"*) ;;
	*) echo "ravlo-bridge is installed as $bridge; $bindir is not on your PATH, so run it by that path." ;;
	esac
fi

if [ -n "$failed" ]; then
	echo "Set-up failed at:$failed"
	echo "Mend that and run scripts/setup.sh again."
	exit 1
fi
if [ "$doctor_ok" = 1 ]; then
	echo "The bridge is set up: every registered browser reaches the host."
	exit 0
fi
echo "The bridge is installed, but the doctor found problems: the fix is under each one."
echo "Run $bridge doctor again once they are mended."
