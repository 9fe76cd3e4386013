/*
 * What each browser tells an extension for each kind of failure, word for
 * word, so that a user can match the doctor's report to the symptom. The
 * words were read from real Chromium and Firefox with each failure staged
 * (tests/e2e), not taken from memory. Where a run may give either of two
 * phrases (the browser writes the message while the host is already
 * gone, and whichever of the pipe's two ends it notices first decides),
 * every phrase seen is kept: a report quotes the first, and names the
 * rest as what the browser may say instead.
 *
 * Where the e2e runs could not stage a failure, the words follow the
 * browsers' source, named at each:
 *  - Chromium: chrome/browser/extensions/api/messaging/
 *    native_message_process_host.cc (ProcessIncomingData hands on every
 *    whole frame, the empty one too; a read that meets the end of the
 *    pipe closes with kNativeHostExited, a failed write with
 *    kHostInputOutputError), and
 *    chrome/test/data/extensions/api_test/native_messaging/test.js (the
 *    words for a reply that is not JSON).
 *  - Firefox: toolkit/components/extensions/NativeMessaging.sys.mjs
 *    (_startRead; _cleanup, which drops an end-of-file error so that the
 *    extension is told "An unexpected error occurred") and
 *    toolkit/modules/subprocess/subprocess_common.sys.mjs (readJSON,
 *    which refuses a length of 0 and a body that JSON.parse refuses).
 */
#ifndef RAVLO_BRIDGE_BROWSER_WORDS_H
#define RAVLO_BRIDGE_BROWSER_WORDS_H

#include <string>
#include <vector>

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
	host_not_a_file,    /* a folder, or anything else that stands at the path and is no file */
	host_not_executable,
	id_not_allowed,
	host_crashes,       /* exits or is killed before replying */
	stray_output,       /* writes what is not one reply frame */
	reply_not_json,     /* a whole frame whose body is not JSON */
	reply_cut_short,    /* ends its output before its frame is whole */
	reply_empty,        /* a frame of length 0 */
	script_without_interpreter, /* a script with no "#!" line, which execve refuses */
	policy_blocked,
	user_level_ignored,
};

/*
 * Every phrase the browser may give, the most frequent first; none where
 * it shows none (a host that never answers leaves the call waiting).
 * stray is what the host wrote, for the browser that quotes the length it
 * read from it.
 */
std::vector<std::string> browser_says(family kind, failure f, const std::string &stray = {});

} // namespace ravlo_bridge

#endif
