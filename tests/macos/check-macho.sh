#!/bin/sh
# Checks that each FILE is what macOS 14 on Apple silicon and on Intel
# will start: a universal Mach-O of exactly arm64 and x86_64, every slice
# built for macOS with 14.0 as its oldest version, and loading nothing but
# the system's own libraries, which every Mac has in place. --plain also
# refuses an embedded property list (an __info_plist section), which a
# plain helper executable has no use for.
#
#   check-macho.sh [--plain] FILE...
#
# Reads with Debian's llvm-lipo and llvm-otool; exits 1 naming the first
# file that fails, and why.
set -eu

tool() {
	for t in "$1" "$1-14"; do
		command -v "$t" >/dev/null 2>&1 && { echo "$t"; return; }
	done
	echo "check-macho: no $1 (apt-get install llvm-14)" >&2
	exit 1
}

fail() {
	echo "check-macho: $*" >&2
	exit 1
}

# The LC_BUILD_VERSION and LC_LOAD_*DYLIB commands of one slice, each as
# one line: "build PLATFORM MINOS" or "dylib NAME".
load_commands() {
	"$otool" -arch "$2" -l "$1" | awk '
		$1 == "cmd" { cmd = $2 }
		cmd == "LC_BUILD_VERSION" && $1 == "platform" { platform = $2 }
		cmd == "LC_BUILD_VERSION" && $1 == "minos" { print "build", platform, $2 }
		cmd ~ /^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ && $1 == "name" { print "dylib", $2 }
		$1 == "sectname" { print "section", $2 }'
}

check() {
	file=$1
	[ -f "$file" ] || fail "$file: no such file"
	archs=$("$lipo" -archs "$file" 2>&1) || fail "$file: not a Mach-O file: $archs"
	# shellcheck disable=SC2086 # llvm-lipo ends the list with a space
	archs=$(echo $archs)
	# shellcheck disable=SC2086 # one word a slice
	sorted=$(printf '%s\n' $archs | sort | tr '\n' ' ')
	[ "$sorted" = "arm64 x86_64 " ] || fail "$file: architectures are '$archs', not arm64 x86_64"
	for arch in arm64 x86_64; do
		commands=$(load_commands "$file" "$arch")
		builds=$(printf '%s\n' "$commands" | sed -n 's/^build //p' | sort -u)
		[ "$builds" = "macos 14.0" ] ||
			fail "$file ($arch): LC_BUILD_VERSION says '$(echo $builds)', not platform macos, minos 14.0"
		printf '%s\n' "$commands" | sed -n 's/^dylib //p' | while read -r dylib; do
			case "$dylib" in
			/usr/lib/* | /System/Library/*) ;;
			*) fail "$file ($arch): loads $dylib, which is not a system library" ;;
			esac
		done
		if [ "$plain" = 1 ] && printf '%s\n' "$commands" | grep -qx 'section __info_plist'; then
			fail "$file ($arch): carries an __info_plist section; a plain executable has none"
		fi
	done
	echo "check-macho: $file: arm64 x86_64, macOS 14.0, system libraries only"
}

plain=0
if [ "${1:-}" = --plain ]; then
	plain=1
	shift
fi
[ $# -gt 0 ] || { echo "usage: check-macho.sh [--plain] FILE..." >&2; exit 64; }
lipo=$(tool llvm-lipo)
otool=$(tool llvm-otool)
for f in "$@"; do
	check "$f"
done
