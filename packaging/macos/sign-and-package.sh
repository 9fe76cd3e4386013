#!/usr/bin/env bash
# Builds Release, assembles the two deliverables in a distribution folder,
# signs them inside out with a Developer ID identity, and verifies the
# signatures:
#
#   ravlo-native-messaging          plain executable, identifier
#                                   "ravlo-native-messaging", no entitlements
#   Ravlo Safari Companion.appex    bundle (its identifier comes from its
#                                   Info.plist), the app sandbox as its only
#                                   entitlement
#
# Both with a secure timestamp and the hardened runtime.
#
# The identity is a setting, never built in:
#   RAVLO_SIGN_IDENTITY   e.g. "Developer ID Application: Ravlo Ltd (TEAMID1234)"
#
# Usage: packaging/macos/sign-and-package.sh [--dry-run] [--build-dir DIR] [--dist DIR]
#   --dry-run        print the commands, run none (works on any system)
#   --build-dir DIR  the Release build folder (default: build-release)
#   --dist DIR       where the signed deliverables go (default: BUILD_DIR/dist)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dry_run=0
build_dir="$repo/build-release"
dist_dir=""

while [ $# -gt 0 ]; do
	case "$1" in
	--dry-run) dry_run=1 ;;
	--build-dir) build_dir=${2:?--build-dir needs a folder}; shift ;;
	--dist) dist_dir=${2:?--dist needs a folder}; shift ;;
	-h|--help) sed -n '2,23p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
	*) echo "sign-and-package: unknown argument $1" >&2; exit 64 ;;
	esac
	shift
done
dist_dir=${dist_dir:-$build_dir/dist}

identity=${RAVLO_SIGN_IDENTITY:-}
if [ -z "$identity" ]; then
	if [ "$dry_run" = 1 ]; then
		echo "sign-and-package: RAVLO_SIGN_IDENTITY is not set; the commands show a placeholder" >&2
		identity="<RAVLO_SIGN_IDENTITY not set>"
	else
		echo "sign-and-package: set RAVLO_SIGN_IDENTITY to your Developer ID Application identity" >&2
		exit 2
	fi
fi
if [ "$dry_run" = 0 ] && [ "$(uname -s)" != Darwin ]; then
	echo "sign-and-package: signing needs macOS and its codesign; use --dry-run to see the commands" >&2
	exit 2
fi

appex_name="Ravlo Safari Companion.appex"
entitlements="$repo/SafariCompanion/SafariCompanion.entitlements"
host="$dist_dir/ravlo-native-messaging"
appex="$dist_dir/$appex_name"

# Shell-quotes one word, so that printed commands can be pasted as they are.
# Quote and replacement go through variables: macOS's bash 3.2 keeps the
# backslashes of a quoted replacement that later versions remove.
quote() {
	local squote="'" escaped="'\\''"
	case "$1" in
	'' | *[!A-Za-z0-9@%_+=:,./-]*) printf "'%s'" "${1//$squote/$escaped}" ;;
	*) printf '%s' "$1" ;;
	esac
}

run() {
	local line="" word
	for word in "$@"; do
		line+="${line:+ }$(quote "$word")"
	done
	echo "$line"
	if [ "$dry_run" = 0 ]; then
		"$@"
	fi
}

# Release build of both deliverables; the build itself signs nothing.
run cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF \
	-DRAVLO_BUILD_SAFARI=ON -DRAVLO_CODESIGN_IDENTITY=
run cmake --build "$build_dir" --config Release --target ravlo-native-messaging ravlo-safari-companion

# Assemble: the bundle is copied whole (Info.plist, executable, resources).
run rm -rf "$dist_dir"
run mkdir -p "$dist_dir"
run ditto "$build_dir/native-messaging/ravlo-native-messaging" "$host"
run ditto "$build_dir/SafariCompanion/$appex_name" "$appex"

# Inside out: the plain executable, then the bundle, whose signature seals
# its property list and resources and so must come after any change to them.
run codesign --force --timestamp --options runtime --identifier ravlo-native-messaging \
	--sign "$identity" "$host"
run codesign --force --timestamp --options runtime --entitlements "$entitlements" \
	--sign "$identity" "$appex"

run codesign --verify --strict --verbose=2 "$host"
run codesign --verify --strict --verbose=2 "$appex"
run codesign -d --entitlements - "$host"
run codesign -d --entitlements - "$appex"
