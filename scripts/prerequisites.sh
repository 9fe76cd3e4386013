#!/bin/sh
# Installs what building and testing the bridge needs, and nothing else.
# Debian 12: apt packages (as root, or through sudo). macOS 14: the Xcode
# command-line tools build the product; Homebrew supplies the test tools.
#
#   scripts/prerequisites.sh [build|test|test-builds|test-runs]
#
# test is test-builds (what the tests' builds need) and test-runs (what
# only their runs use: the browsers, Node.js, llvm's Mach-O tools): apart,
# the second can install while the tests build.
set -eu

what=${1:-test}
case $what in
build | test | test-builds | test-runs) ;;
*)
	echo "usage: scripts/prerequisites.sh [build|test|test-builds|test-runs]" >&2
	exit 2 ;;
esac

if [ "$(uname -s)" = Darwin ]; then
	xcode-select -p >/dev/null 2>&1 || {
		echo "prerequisites: install the Xcode command-line tools: xcode-select --install" >&2
		exit 1
	}
	command -v brew >/dev/null 2>&1 || {
		echo "prerequisites: Homebrew is needed for cmake and the test libraries: https://brew.sh" >&2
		exit 1
	}
	case $what in
	build) pkgs="cmake ninja nlohmann-json" ;;
	test-builds) pkgs="cmake ninja nlohmann-json googletest" ;;
	# Safari is the Mac's browser: there are no others to install.
	test-runs) pkgs="node" ;;
	test) pkgs="cmake ninja nlohmann-json googletest node" ;;
	esac
	for p in $pkgs; do
		brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"
	done
	exit 0
fi

command -v apt-get >/dev/null 2>&1 || {
	echo "prerequisites: no apt-get here; install a C++20 compiler, CMake 3.25+, Ninja, nlohmann-json and GoogleTest yourself" >&2
	exit 1
}

pkgs=
case $what in build | test | test-builds) pkgs="g++ cmake ninja-build nlohmann-json3-dev" ;; esac
case $what in
test | test-builds)
	# GNUstep stands in for Apple's Foundation. valgrind is looked for
	# when the build is configured.
	pkgs="$pkgs libgtest-dev gobjc++ make gnustep-make libgnustep-base-dev gnustep-base-runtime"
	pkgs="$pkgs clang libclang-rt-14-dev valgrind" ;;
esac
case $what in
test | test-runs)
	# The browsers the end-to-end tests drive, Node.js that drives them, and
	# llvm-14, whose llvm-lipo-14 and llvm-otool-14 join and read the macOS
	# cross build's Mach-O files (and llvm-ar-14 archives its objects).
	pkgs="$pkgs chromium firefox-esr nodejs npm llvm-14" ;;
esac

missing=
for p in $pkgs; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
# npm ships with Node.js on machines that took Node from elsewhere.
case "$missing" in *" npm"*) command -v npm >/dev/null 2>&1 && missing=$(echo "$missing" | sed 's/ npm//') ;; esac
case "$missing" in *" nodejs"*) command -v node >/dev/null 2>&1 && missing=$(echo "$missing" | sed 's/ nodejs//') ;; esac
[ -z "$missing" ] && exit 0

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
