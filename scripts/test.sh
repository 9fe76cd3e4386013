#!/bin/sh
# Installs the prerequisites, then builds and runs every test twice: a
# Release build with warnings as errors (with the fuzzers' runs and the
# macOS cross build), and the same under AddressSanitizer and
# UndefinedBehaviorSanitizer. CI runs this. Each phase's time is printed
# at the end.
#
#   scripts/test.sh                everything
#   scripts/test.sh --quick AREA   AREA's tests alone, in the Release build
#                                  (build-ci/), rebuilding only what they run;
#                                  AREA is a test label: bridge, host, docs,
#                                  safari, reliability, packaging, e2e, build,
#                                  fuzz or macos
set -eu
cd "$(dirname "$0")/.."

times=
# Runs a phase and keeps its time for the summary; returns its status.
phase() {
	name=$1
	shift
	t0=$(date +%s)
	status=0
	"$@" || status=$?
	times="$times$(printf '  %-28s %5d s' "$name" $(($(date +%s) - t0)))
"
	return "$status"
}

summary() {
	printf 'test.sh: where the time went\n%s' "$times"
}

# npm ci, unless node_modules already holds what the lockfile pins: npm ci
# would delete and download it all again.
npm_ci() {
	stamp=$1/node_modules/.ravlo-installed-lock
	if [ -f "$stamp" ] && cmp -s "$1/package-lock.json" "$stamp"; then
		echo "npm ci --prefix $1: up to date"
		return 0
	fi
	# Called within && lists, where set -e does not stop at a failure.
	npm ci --prefix "$1" --no-audit --no-fund || return
	cp "$1/package-lock.json" "$stamp"
}

# The targets whose programs a label's tests run; everything else is left
# as it was built.
targets_for() {
	case $1 in
	bridge) echo bridge_tests ;;
	host) echo host_tests ;;
	docs) echo docs_host_tests docs_safari_tests ;;
	safari) echo safari_handler_tests safari_json_validity_tests safari_bundle_tests safari_monitor_tests ;;
	reliability) echo fault_matrix_tests memcheck_tests ;;
	packaging) echo packaging_tests ;;
	e2e) echo ravlo-bridge ravlo-native-messaging-recording ;;
	build) echo ravlo-native-messaging ;;
	fuzz) echo host-fuzzer-build bridge-fuzzers ;;
	macos) echo packaging_tests ;;
	*)
		echo "test.sh: no test label '$1'; labels: bridge host docs safari reliability packaging e2e build fuzz macos" >&2
		return 2 ;;
	esac
}

quick() {
	targets=$(targets_for "$1")
	[ -f build-ci/build.ninja ] || [ -f build-ci/Makefile ] || cmake --preset ci
	# shellcheck disable=SC2086
	cmake --build --preset ci --target $targets
	ctest --preset ci -L "^$1\$"
}

case ${1:-} in
--quick)
	[ $# -eq 2 ] || { echo "usage: scripts/test.sh [--quick LABEL]" >&2; exit 2; }
	phase "build and $2 tests" quick "$2"
	summary
	exit 0 ;;
"") ;;
*)
	echo "usage: scripts/test.sh [--quick LABEL]" >&2
	exit 2 ;;
esac

phase prerequisites scripts/prerequisites.sh test-builds

# While the first build compiles: what only the tests' runs use (the
# browsers, Node.js, llvm; apt spends much of its time on the disk), then
# the browser driver (it downloads no browser) and zig, the macOS
# cross-toolchain (x86_64 Linux only: npm skips it elsewhere). Their
# output is shown when they end. sudo cannot ask for a password in the
# background: then those packages install first.
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
	runs=scripts/prerequisites.sh
else
	phase "prerequisites (runs)" scripts/prerequisites.sh test-runs
	runs=:
fi
bg_log=$(mktemp)
bg_pid=
san_log=$(mktemp)
san_pid=
# Under set -e a failing command in the trap would become the script's
# status: a run that passed must still exit 0.
trap 'rm -f "$bg_log" "$san_log"; for p in $bg_pid $san_pid; do kill "$p" 2>/dev/null || :; done' EXIT
($runs test-runs && npm_ci tests/e2e && npm_ci tests/macos) >"$bg_log" 2>&1 &
bg_pid=$!

phase "configure (Release)" cmake --preset ci
phase "build (Release)" cmake --build --preset ci
bg_status=0
phase "apt and npm (the rest)" wait "$bg_pid" || bg_status=$?
bg_pid=
cat "$bg_log"
[ "$bg_status" -eq 0 ] || { echo "test.sh: installing what the tests run, or npm ci, failed" >&2; exit 1; }

# The sanitized build compiles beside the Release tests, at the lowest
# priority: it takes the cores when the tests leave them idle (a browser
# test runs alone; the last long tests end one by one). ninja itself, and
# not cmake --build, so that stopping it stops its compilers.
(cmake --preset sanitize && exec nice -n 19 ninja -C build-sanitize) >"$san_log" 2>&1 &
san_pid=$!
phase "tests (Release)" ctest --preset ci
san_status=0
phase "build (sanitizers), the rest" wait "$san_pid" || san_status=$?
san_pid=
cat "$san_log"
[ "$san_status" -eq 0 ] || { echo "test.sh: the sanitized build failed" >&2; exit 1; }
# Apple's AddressSanitizer refuses detect_leaks=1 and would stop every test.
if [ "$(uname -s)" = Darwin ]; then
	phase "tests (sanitizers)" ctest --preset sanitize-macos
else
	phase "tests (sanitizers)" ctest --preset sanitize
fi
summary
