# Sourced by every stand-in for Apple's tools: records the call, one line
# per call with the arguments separated by the unit separator, and says
# whether the test asked this call to answer wrong.
#
#   RAVLO_STUB_LOG         where calls are recorded
#   RAVLO_STUB_FAULT       the one thing to get wrong (empty: nothing)
#   RAVLO_STUB_FAULT_PATH  only for paths ending in this text (empty: any)

{
	printf '%s' "${0##*/}"
	for a in "$@"; do printf '\037%s' "$a"; done
	printf '\n'
} >>"${RAVLO_STUB_LOG:?}"

# True when fault $1 is the one asked for and path $2 is among those it hits.
fault() {
	[ "${RAVLO_STUB_FAULT:-}" = "$1" ] || return 1
	case "$2" in
	*"${RAVLO_STUB_FAULT_PATH:-}") return 0 ;;
	*) return 1 ;;
	esac
}

last_argument() {
	local a
	for a in "$@"; do :; done
	printf '%s' "$a"
}
