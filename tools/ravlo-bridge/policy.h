/*
 * Administrators' policies that decide whether a Chromium-family browser
 * starts our host at all: NativeMessagingBlocklist, NativeMessagingAllowlist
 * and NativeMessagingUserLevelHosts. On Linux each browser reads the JSON
 * files of its own policies/managed folder; on macOS they are managed
 * preferences, plists that plutil turns into JSON.
 */
#ifndef RAVLO_BRIDGE_POLICY_H
#define RAVLO_BRIDGE_POLICY_H

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "browsers.h"

namespace ravlo_bridge {

struct policy_finding {
	enum { blocked, user_level_ignored, unreadable } what;
	std::string policy;            /* "NativeMessagingBlocklist" */
	std::filesystem::path file;    /* where it is set */
	std::string why;               /* unreadable: what went wrong */
};

/* plutil's path: $RAVLO_PLUTIL (tests run a stand-in), else the system's. */
std::string plutil_path();

/*
 * What the policies of browser b (by its key) say about host: empty when
 * nothing stands in the way, or when the browser has no policy folder we
 * know. Folders are read below where.system_root, or below $RAVLO_POLICY_ROOT
 * when no root is given (tests stage policies there, never in /etc).
 */
std::vector<policy_finding> policies_against(const browser &b, platform layout, const locations &where,
    const std::string &host, std::chrono::milliseconds timeout);

} // namespace ravlo_bridge

#endif
