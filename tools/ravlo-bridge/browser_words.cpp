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

const std::string firefox_no_such = "No such native application " + std::string(host_name);
const std::string firefox_unexpected = "An unexpected error occurred";

std::optional<std::string>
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
		return chromium_not_found;
	case failure::id_not_allowed:
		return chromium_forbidden;
	case failure::policy_blocked:
		return chromium_disabled;
	case failure::host_not_executable:
	case failure::host_crashes:
		return chromium_exited;
	case failure::stray_output:
		return chromium_error;
	}
	return std::nullopt;
}

/* Firefox reads the first four bytes as the length, and names it when it is over its limit. */
std::optional<std::string>
firefox_on_stray(const std::string &stray)
{
	constexpr std::uint32_t limit = 1024 * 1024;
	if (stray.size() < 4)
		return firefox_unexpected;
	std::uint32_t length = 0;
	std::memcpy(&length, stray.data(), sizeof length);
	if (length <= limit)
		return firefox_unexpected;
	return "Native application tried to send a message of " + std::to_string(length) +
	       " bytes, which exceeds the limit of " + std::to_string(limit) + " bytes.";
}

std::optional<std::string>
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
		return firefox_no_such;
	case failure::host_missing:
	case failure::host_not_executable:
	case failure::host_crashes:
		return firefox_unexpected;
	case failure::stray_output:
		return firefox_on_stray(stray);
	case failure::policy_blocked:
	case failure::user_level_ignored:
		/* Firefox obeys no such policy. */
		return std::nullopt;
	}
	return std::nullopt;
}

} // namespace

std::optional<std::string>
browser_says(family kind, failure f, const std::string &stray)
{
	return kind == family::firefox ? firefox_says(f, stray) : chromium_says(f);
}

} // namespace ravlo_bridge
