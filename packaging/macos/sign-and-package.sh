#!/usr/bin/env bash
# Builds the bridge for release, embeds it in Ravlo.app, signs everything
# inside out with a Developer ID identity, refuses anything Gatekeeper or
# the notary service would, notarizes, staples and assesses the result:
#
#   Contents/Helpers/ravlo-native-messaging      identifier ravlo-native-messaging
#   Contents/Helpers/ravlo-bridge                identifier com.ravlo.Ravlo.bridge
#   Contents/PlugIns/Ravlo Safari Companion.appex
#                                                com.ravlo.Ravlo.SafariCompanion,
#                                                the app sandbox its only entitlement
#   Ravlo.app itself                             com.ravlo.Ravlo, its own entitlements kept
#
# Every one: hardened runtime, secure timestamp, one Developer ID team,
# arm64 and x86_64, macOS 14.0 as its minimum. Settings, never built in:
#   RAVLO_SIGN_IDENTITY    e.g. "Developer ID Application: Ravlo Ltd (TEAMID1234)"
#   RAVLO_NOTARY_PROFILE   a keychain profile made by `xcrun notarytool store-credentials`
#
# Usage: packaging/macos/sign-and-package.sh --app PATH/Ravlo.app [options]
#   --web-extension DIR  the companion's Safari web extension (manifest.json, scripts,
#                        icons); RAVLO_COMPANION_WEB_EXTENSION says the same
#   --allow-probe        ship the repository's probe web extension (a developer build)
#   --no-notarize        sign and check only: no notary service, stapling or assessment
#   --dry-run            print the commands, run none
#   --build-dir DIR      the release build folder (default: build-release)
#   --dist DIR           where the signed app and its zip go (default: BUILD_DIR/dist)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
probe="$repo/SafariCompanion/probe-web-extension"
companion_entitlements="$repo/SafariCompanion/SafariCompanion.entitlements"
appex_name="Ravlo Safari Companion.appex"
minos="14.0"
architectures="arm64 x86_64"
# How long the notary service may take before the run gives up; its usual
# answer comes within minutes.
notary_timeout="1h"

dry_run=0
notarize=1
allow_probe=0
app_source=""
web_extension=${RAVLO_COMPANION_WEB_EXTENSION:-}
build_dir="$repo/build-release"
dist_dir=""

say() { echo "sign-and-package: $*" >&2; }
fail() { say "$*"; exit 1; }

while [ $# -gt 0 ]; do
	case "$1" in
	--app) app_source=${2:?--app needs the path of Ravlo.app}; shift ;;
	--web-extension) web_extension=${2:?--web-extension needs a folder}; shift ;;
	--allow-probe) allow_probe=1 ;;
	--no-notarize) notarize=0 ;;
	--dry-run) dry_run=1 ;;
	--build-dir) build_dir=${2:?--build-dir needs a folder}; shift ;;
	--dist) dist_dir=${2:?--dist needs a folder}; shift ;;
	-h|--help) sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
	*) say "unknown argument $1"; exit 64 ;;
	esac
	shift
done
dist_dir=${dist_dir:-$build_dir/dist}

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

show() {
	local line="" word
	for word in "$@"; do
		line="$line${line:+ }$(quote "$word")"
	done
	echo "$line"
}

run() {
	show "$@"
	[ "$dry_run" = 1 ] || "$@"
}

# Runs a command whose answer a check reads: everything it prints lands in
# $answer, its status in $answer_status. A dry run answers nothing.
answer=""
answer_status=0
ask() {
	show "$@"
	answer=""
	answer_status=0
	[ "$dry_run" = 1 ] && return 0
	answer=$("$@" 2>&1) || answer_status=$?
}

# The same for a command whose standard output alone is the answer
# (codesign writes entitlements there and its chatter on standard error,
# which lands in $answer_err).
answer_err=""
ask_stdout() {
	local err
	show "$@"
	answer=""
	answer_err=""
	answer_status=0
	[ "$dry_run" = 1 ] && return 0
	err=$(mktemp)
	answer=$("$@" 2>"$err") || answer_status=$?
	answer_err=$(cat "$err")
	rm -f "$err"
}

# The value of the first "Name=value" line of the answer.
field() {
	printf '%s\n' "$answer" | sed -n "s/^$1=//p" | sed -n 1p
}

# Each entitlement as "<key>name</key><first tag of its value>", whether
# codesign wrote the property list on one line or many.
entitlement_pairs() {
	printf '%s' "$1" | tr -d '\n\r\t' | sed 's/> *</></g' |
		{ grep -o '<key>[^<]*</key><[a-z]*/\{0,1\}>' || true; }
}

# The value of string KEY in notarytool's flat JSON answer.
json_string() {
	printf '%s' "$2" | tr -d '\n' | sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p"
}

# The issues of a notary log, one a line: "  PATH (ARCHITECTURE): MESSAGE".
# The log is JSON whose issues each name "path", "message" and
# "architecture"; values with escaped quotes are shown as written.
notary_issues() {
	awk '
	function value(line) {
		sub(/^[^:]*: *"/, "", line); sub(/", *$/, "", line); sub(/"$/, "", line)
		return line
	}
	/"issues" *:/ { inside = 1 }
	!inside { next }
	/"path" *:/ { path = value($0) }
	/"message" *:/ { message = value($0) }
	/"architecture" *:/ { architecture = value($0) }
	/^ *}/ && message != "" {
		printf "  %s%s: %s\n", path, architecture != "" ? " (" architecture ")" : "", message
		path = message = architecture = ""
	}'
}

# --- settings -----------------------------------------------------------

identity=${RAVLO_SIGN_IDENTITY:-}
profile=${RAVLO_NOTARY_PROFILE:-}
if [ -z "$app_source" ]; then
	say "name the application to ship with --app PATH/Ravlo.app"
	exit 64
fi
if [ ! -d "$app_source/Contents/MacOS" ]; then
	say "$app_source is not an application bundle (no Contents/MacOS)"
	exit 2
fi
if [ -z "$identity" ]; then
	if [ "$dry_run" = 1 ]; then
		say "RAVLO_SIGN_IDENTITY is not set; the commands show a placeholder"
		identity="<RAVLO_SIGN_IDENTITY not set>"
	else
		say "set RAVLO_SIGN_IDENTITY to your Developer ID Application identity"
		exit 2
	fi
fi
if [ "$notarize" = 1 ] && [ -z "$profile" ]; then
	if [ "$dry_run" = 1 ]; then
		say "RAVLO_NOTARY_PROFILE is not set; the commands show a placeholder"
		profile="<RAVLO_NOTARY_PROFILE not set>"
	else
		say "set RAVLO_NOTARY_PROFILE to a profile made by xcrun notarytool store-credentials, or pass --no-notarize"
		exit 2
	fi
fi
if [ -z "$web_extension" ] && [ "$allow_probe" = 0 ]; then
	say "no web extension named: the build would ship the probe; pass --web-extension DIR, or --allow-probe for a developer build"
	exit 2
fi
if [ "$dry_run" = 0 ] && [ "$(uname -s)" != Darwin ]; then
	say "signing needs macOS and its codesign; use --dry-run to see the commands"
	exit 2
fi

app="$dist_dir/$(basename "$app_source")"
helpers="$app/Contents/Helpers"
host="$helpers/ravlo-native-messaging"
bridge="$helpers/ravlo-bridge"
appex="$app/Contents/PlugIns/$appex_name"
stage="$build_dir/stage"
notary_zip="$dist_dir/Ravlo-notarization.zip"
release_zip="$dist_dir/Ravlo.zip"

# --- output -------------------------------------------------------------

# An earlier run's results go first, so that a failure below cannot leave
# them looking like this run's; and whatever this run made goes if it
# fails, so that nothing signed but unchecked is left to ship by mistake.
run rm -rf "$app" "$notary_zip" "$release_zip"
remove_partial_output() {
	local status=$?
	if [ "$status" != 0 ] && [ "$dry_run" = 0 ]; then
		rm -rf "$app" "$notary_zip" "$release_zip"
		say "removed the partial output in $dist_dir"
	fi
	exit "$status"
}
trap remove_partial_output EXIT

# --- build --------------------------------------------------------------

# Universal and for macOS 14 whatever the build folder held before; the
# build itself signs nothing. cmake --install puts the products in one
# place whichever generator (and configuration folder) made them.
run cmake -S "$repo" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF \
	-DRAVLO_BUILD_SAFARI=ON -DRAVLO_CODESIGN_IDENTITY= \
	"-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64" -DCMAKE_OSX_DEPLOYMENT_TARGET=$minos \
	"-DRAVLO_COMPANION_WEB_EXTENSION=$web_extension"
run cmake --build "$build_dir" --config Release --target ravlo-native-messaging ravlo-bridge \
	ravlo-safari-companion
run rm -rf "$stage"
run cmake --install "$build_dir" --config Release --prefix "$stage"

# The content decides, not the setting: a folder that holds a copy of the
# probe still ships the probe.
staged_manifest="$stage/PlugIns/$appex_name/Contents/Resources/manifest.json"
show cmp -s "$probe/manifest.json" "$staged_manifest"
if [ "$dry_run" = 0 ]; then
	[ -f "$staged_manifest" ] || fail "the Safari companion carries no web extension: $staged_manifest is missing"
	if cmp -s "$probe/manifest.json" "$staged_manifest" && [ "$allow_probe" = 0 ]; then
		fail "the Safari companion carries the probe web extension; pass --web-extension DIR, or --allow-probe for a developer build"
	fi
fi

# --- embed --------------------------------------------------------------

# The application is copied, never changed where it was built.
run mkdir -p "$dist_dir"
run ditto "$app_source" "$app"
run mkdir -p "$helpers"
run ditto "$stage/bin/ravlo-native-messaging" "$host"
run ditto "$stage/bin/ravlo-bridge" "$bridge"
run rm -rf "$appex"
run ditto "$stage/PlugIns/$appex_name" "$appex"

# Every executable shipped: the application's own, the two helpers, the
# companion's. Ours are built for exactly macOS 14.0; the application's own
# may have been built for an older macOS, which 14 runs as well.
machos=()
companion="$appex/Contents/MacOS/Ravlo Safari Companion"
for f in "$app_source"/Contents/MacOS/*; do
	[ -f "$f" ] && machos+=("$app/Contents/MacOS/$(basename "$f")")
done
machos+=("$host" "$bridge" "$companion")

# A version as one number, so that 13.5 < 14.0 < 14.10.
version_number() {
	printf '%s\n' "$1" | awk -F. '{ printf "%d\n", $1 * 10000 + $2 * 100 + $3 }'
}

# An Intel Mac or macOS 14 would refuse what fails these.
for f in "${machos[@]}"; do
	ask lipo -archs "$f"
	if [ "$dry_run" = 0 ]; then
		[ "$answer_status" = 0 ] || fail "$f: lipo cannot read it: $answer"
		# shellcheck disable=SC2086 # split on purpose: one word a slice
		got=$(printf '%s\n' $answer | sort | tr '\n' ' ')
		# lipo ends the list with a space; the message shows the words alone.
		# shellcheck disable=SC2086
		[ "$got" = "$architectures " ] ||
			fail "$f: architectures are '$(echo $answer)', not $architectures"
	fi
	ask vtool -show-build "$f"
	if [ "$dry_run" = 0 ]; then
		[ "$answer_status" = 0 ] || fail "$f: vtool cannot read it: $answer"
		versions=$(printf '%s\n' "$answer" | awk '$1 == "minos" { print $2 }' | sort -u | tr '\n' ' ')
		[ -n "$versions" ] || fail "$f: vtool shows no minimum macOS"
		case "$f" in
		"$host" | "$bridge" | "$companion")
			[ "$versions" = "$minos " ] ||
				fail "$f: minimum macOS is '${versions% }', not $minos" ;;
		*)
			for v in $versions; do
				[ "$(version_number "$v")" -le "$(version_number "$minos")" ] ||
					fail "$f: minimum macOS is '${versions% }', later than $minos"
			done ;;
		esac
	fi
done

# --- sign ---------------------------------------------------------------

# The application's entitlements as its own build signed them: kept
# through the re-signing below, and compared afterwards.
ask_stdout codesign -d --entitlements - --xml "$app"
# Unsigned, or not code: signing it below would drop entitlements it
# needs, silently.
[ "$dry_run" = 1 ] || [ "$answer_status" = 0 ] ||
	fail "$app: codesign cannot read its entitlements: $answer_err"
app_entitlements=$answer
case "$app_entitlements" in
*'<key>com.apple.security.get-task-allow</key>'*)
	fail "$app: carries com.apple.security.get-task-allow (a debug build), which notarization refuses" ;;
esac

# Inside out, each bundle after everything it contains, and without
# --deep, which would give the helpers the app's entitlements.
run codesign --force --timestamp --options runtime --identifier ravlo-native-messaging \
	--sign "$identity" "$host"
run codesign --force --timestamp --options runtime --identifier com.ravlo.Ravlo.bridge \
	--sign "$identity" "$bridge"
run codesign --force --timestamp --options runtime --entitlements "$companion_entitlements" \
	--sign "$identity" "$appex"
run codesign --force --timestamp --options runtime --preserve-metadata=entitlements \
	--sign "$identity" "$app"

# --- verify -------------------------------------------------------------

run codesign --verify --deep --strict --verbose=2 "$app"

# What the notary service demands of every signature inside the
# application: Developer ID, a secure timestamp, one team, and the hardened
# runtime on anything that runs as a program of its own.
#   check_signature PATH IDENTIFIER|"" runtime|library
team=""
check_signature() {
	local path=$1 identifier=$2 kind=$3 got flags authority
	ask codesign -dvvv "$path"
	[ "$dry_run" = 1 ] && return 0
	[ "$answer_status" = 0 ] || fail "$path: codesign cannot display its signature: $answer"
	got=$(field Identifier)
	[ -z "$identifier" ] || [ "$got" = "$identifier" ] || fail "$path: identifier is '$got', not $identifier"
	authority=$(field Authority)
	case "$authority" in
	"Developer ID Application: "*) ;;
	*) fail "$path: not signed with a Developer ID Application identity (authority: ${authority:-none, ad hoc})" ;;
	esac
	flags=$(printf '%s\n' "$answer" | sed -n 's/^CodeDirectory .*flags=0x[0-9a-fA-F]*(\([^)]*\)).*/\1/p')
	case "$kind,$flags," in
	library,* | *,runtime,*) ;;
	*) fail "$path: signed without the hardened runtime (flags: ${flags:-none})" ;;
	esac
	# "Signed Time=" is the signer's own clock; only "Timestamp=" comes
	# from Apple's timestamp service, as notarization requires.
	[ -n "$(field Timestamp)" ] || fail "$path: signature has no secure timestamp"
	got=$(field TeamIdentifier)
	if [ -z "$got" ] || [ "$got" = "not set" ]; then
		fail "$path: signature names no team"
	fi
	[ -z "$team" ] && team=$got
	[ "$got" = "$team" ] || fail "$path: team identifier is $got, not $team as the others"
}
check_signature "$host" ravlo-native-messaging runtime
check_signature "$bridge" com.ravlo.Ravlo.bridge runtime
check_signature "$appex" com.ravlo.Ravlo.SafariCompanion runtime
check_signature "$app" com.ravlo.Ravlo runtime

# The application's own nested code keeps the signatures its build gave
# it; the notary service judges them all the same. Frameworks and
# libraries are loaded, not run, and need no hardened runtime.
main_executable=""
[ ! -f "$app_source/Contents/Info.plist" ] ||
	main_executable=$(sed -n '/<key>CFBundleExecutable<\/key>/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;}' \
		"$app_source/Contents/Info.plist")
for f in "$app_source"/Contents/Frameworks/* "$app_source"/Contents/Helpers/* \
	"$app_source"/Contents/Library/LoginItems/* "$app_source"/Contents/MacOS/* \
	"$app_source"/Contents/PlugIns/* "$app_source"/Contents/XPCServices/*; do
	[ -e "$f" ] || continue
	nested="$app${f#"$app_source"}"
	case "$nested" in
	"$host" | "$bridge" | "$appex" | "$app/Contents/MacOS/$main_executable") continue ;;
	*.framework | *.dylib) check_signature "$nested" "" library ;;
	*) check_signature "$nested" "" runtime ;;
	esac
done

# Helpers run outside any sandbox and need no entitlement; one on them
# would only widen what a compromised helper may do.
for f in "$host" "$bridge"; do
	ask_stdout codesign -d --entitlements - --xml "$f"
	if [ "$dry_run" = 0 ] && [ -n "$(entitlement_pairs "$answer")" ]; then
		fail "$f: has entitlements ($(entitlement_pairs "$answer" | tr '\n' ' ')); it must have none"
	fi
done
ask_stdout codesign -d --entitlements - --xml "$appex"
if [ "$dry_run" = 0 ]; then
	got=$(entitlement_pairs "$answer")
	[ "$got" = "<key>com.apple.security.app-sandbox</key><true/>" ] ||
		fail "$appex: entitlements must be the app sandbox alone, found: $(printf '%s' "$got" | tr '\n' ' ')"
fi
ask_stdout codesign -d --entitlements - --xml "$app"
if [ "$dry_run" = 0 ] && [ "$(entitlement_pairs "$answer")" != "$(entitlement_pairs "$app_entitlements")" ]; then
	fail "$app: entitlements changed in signing"
fi

# --- notarize -----------------------------------------------------------

if [ "$notarize" = 1 ]; then
	run ditto -c -k --keepParent "$app" "$notary_zip"
	# notarytool exits 0 for a rejected submission too: the status decides.
	ask_stdout xcrun notarytool submit "$notary_zip" --keychain-profile "$profile" --wait \
		--timeout "$notary_timeout" --output-format json
	if [ "$dry_run" = 0 ]; then
		printf '%s\n' "$answer"
		[ "$answer_status" = 0 ] ||
			fail "notarytool submit failed: $answer_err$answer"
		status=$(json_string status "$answer")
		id=$(json_string id "$answer")
		if [ "$status" != Accepted ]; then
			log_command=$(show xcrun notarytool log "${id:-ID}" --keychain-profile "$profile")
			issues=""
			[ -z "$id" ] || ask_stdout xcrun notarytool log "$id" --keychain-profile "$profile"
			[ -z "$id" ] || issues=$(printf '%s\n' "$answer" | notary_issues)
			fail "notarization ended with status '${status:-none}'; the notary service's log says:
${issues:-  (nothing)}
to see it again: $log_command"
		fi
	fi
	ask xcrun stapler staple "$app"
	[ "$answer_status" = 0 ] || fail "stapling the ticket to $app failed: $answer"
	ask xcrun stapler validate "$app"
	[ "$answer_status" = 0 ] || fail "the ticket stapled to $app does not validate: $answer"
	# With Gatekeeper's assessments off, spctl accepts anything
	# ("override=security disabled"): its verdict would prove nothing.
	ask spctl --status
	if [ "$dry_run" = 0 ]; then
		case "$answer" in
		*"assessments enabled"*) ;;
		*) fail "Gatekeeper's assessments are disabled on this Mac (spctl --status: $answer); turn them on in System Settings > Privacy & Security and release again" ;;
		esac
	fi
	# What a user's Mac decides on first launch.
	ask spctl --assess --type execute --verbose=4 "$app"
	if [ "$dry_run" = 0 ]; then
		case "$answer" in
		*": accepted"*"source=Notarized Developer ID"*) ;;
		*) fail "Gatekeeper does not accept $app as notarized Developer ID software: $answer" ;;
		esac
		[ "$answer_status" = 0 ] || fail "Gatekeeper does not accept $app: $answer"
	fi
fi

# The zip users get holds the stapled application.
run ditto -c -k --keepParent "$app" "$release_zip"
[ "$dry_run" = 1 ] || say "ready: $release_zip"
