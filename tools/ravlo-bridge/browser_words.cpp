/* The browsers' words, kind by kind, as tests/e2e measured them. */
#include "browser_words.h"

#include <cstdint>
#include <cstring>

#include "manifest.h"

namespace ravlo_bridge {

namespace {

const std::string chromium_not_found = "Specified native messaging host not found.";
const std::string chromium_forbidden = "Access to the specified native messaging host is forbidden.";
/* An administrator's NativeMessagingBlocklist is told apart from a manifest that leaves the extension out. */
const std::string chromium_disabled = "Access to the native messaging host was disabled by the system administrator.";
const std::string chromium_exited = "Native host has exited.";
const std::string chromium_error = "Error when communicating with the native messaging host.";
const std::string chromium_invalid_json = "The sender sent an invalid JSON message; message ignored.";

const std::string firefox_no_such = "No such native application " + std::string(host_name);
const std::string firefox_unexpected = "An unexpected error occurred";

using phrases = std::vector<std::string>;

phrases
chromium_says(failure f)
{
	switch (f) {
	case failure::no_manifest:
	case failure::bad_json:
	case failure::wrong_name:
	case failure::wrong_type:
	case failure::relative_path:
	case failure::malformed_origin:
	case failure::host_missing:
	case failure::user_level_ignored:
		return {chromium_not_found};
	case failure::id_not_allowed:
		return {chromium_forbidden};
	case failure::policy_blocked:
		return {chromium_disabled};
	/*
	 * Nothing that reads the message runs: the child fails its exec and
	 * exits, while Chromium writes the message and reads the reply. Most
	 * runs meet the end of the reply pipe first, some the write's EPIPE.
	 */
	case failure::host_not_a_file:
	case failure::host_not_executable:
	/* Measured: a host that exits before it reads races the same way, a few times in a hundred. */
	case failure::host_crashes:
		return {chromium_exited, chromium_error};
	case failure::reply_cut_short:
		return {chromium_exited};
	case failure::stray_output:
		return {chromium_error};
	/* The frame is handed on whole, and the empty one is no JSON either. */
	case failure::reply_not_json:
	case failure::reply_empty:
		return {chromium_invalid_json};
	case failure::script_without_interpreter:
		/* execvp hands such a script to /bin/sh: Chromium has no words for it. */
		return {};
	}
	return {};
}

/* Firefox reads the first four bytes as the length, and names it when it is over its limit. */
phrases
firefox_on_stray(const std::string &stray)
{
	constexpr std::uint32_t limit = 1024 * 1024;
	if (stray.size() < 4)
		return {firefox_unexpected};
	std::uint32_t length = 0;
	std::memcpy(&length, stray.data(), sizeof length);
	if (length <= limit)
		return {firefox_unexpected};
	return {"Native application tried to send a message of " + std::to_string(length) +
	        " bytes, which exceeds the limit of " + std::to_string(limit) + " bytes."};
}

phrases
firefox_says(failure f, const std::string &stray)
{
	switch (f) {
	case failure::no_manifest:
	case failure::bad_json:
	case failure::wrong_name:
	case failure::wrong_type:
	case failure::relative_path:
	case failure::malformed_origin:
	case failure::id_not_allowed:
		return {firefox_no_such};
	/* A start that fails, a frame JSON.parse refuses or of length 0, an end of output mid-frame: one phrase. */
	case failure::host_missing:
	case failure::host_not_a_file:
	case failure::host_not_executable:
	case failure::host_crashes:
	case failure::reply_not_json:
	case failure::reply_cut_short:
	case failure::reply_empty:
	case failure::script_without_interpreter:
		return {firefox_unexpected};
	case failure::stray_output:
		return firefox_on_stray(stray);
	case failure::policy_blocked:
	case failure::user_level_ignored:
		/* Firefox obeys no such policy. */
		return {};
	}
	return {};
}

} // namespace

std::vector<std::string>
browser_says(family kind, failure f, const std::string &stray)
{
	return kind == family::firefox ? firefox_says(f, stray) : chromium_says(f);
}

} // namespace ravlo_bridge
