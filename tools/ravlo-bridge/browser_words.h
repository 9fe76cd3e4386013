/*
 * What each browser tells an extension for each kind of failure, word for
 * word, so that a user can match the doctor's report to the symptom. The
 * words were read from real Chromium and Firefox with each failure staged
 * (tests/e2e), not taken from memory.
 */
#ifndef RAVLO_BRIDGE_BROWSER_WORDS_H
#define RAVLO_BRIDGE_BROWSER_WORDS_H

#include <optional>
#include <string>

#include "browsers.h"

namespace ravlo_bridge {

enum class failure {
	no_manifest,        /* no file, a folder, a dangling link, an unreadable file */
	bad_json,
	wrong_name,
	wrong_type,
	relative_path,
	malformed_origin,   /* an allowed_origins or allowed_extensions entry the browser refuses */
	host_missing,
	host_not_executable,
	id_not_allowed,
	host_crashes,       /* exits or is killed before replying */
	stray_output,       /* writes what is not one reply frame */
	policy_blocked,
	user_level_ignored,
};

/*
 * The browser's words, or nothing where it shows none (a host that never
 * answers leaves the call waiting). stray is what the host wrote, for the
 * browser that quotes the length it read from it.
 */
std::optional<std::string> browser_says(family kind, failure f, const std::string &stray = {});

} // namespace ravlo_bridge

#endif
