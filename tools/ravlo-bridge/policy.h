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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browsers.h"

namespace ravlo_bridge {

struct policy_finding {
	/* too_large: a file the browser reads whole, and the doctor did not read at all. */
	enum { blocked, user_level_ignored, unreadable, partly_read, too_large } what;
	std::string policy;            /* "NativeMessagingBlocklist" */
	std::filesystem::path file;    /* where it is set; partly_read: the folder */
	std::string why;               /* unreadable, partly_read, too_large: in words */
};

/*
 * Bounds on a policy folder that no managed machine comes near (Chrome's
 * own templates are a few files of a few KiB), so that a folder of
 * thousands of files, or a huge one, cannot hold the doctor. Chromium
 * reads a policy file whole, whatever its size (its loader,
 * components/policy/core/common/config_dir_policy_loader.cc, hands the
 * file to JSONFileValueDeserializer with no bound), and obeys one of many
 * MiB: a long URLBlocklist makes one. The doctor reads files up to
 * policy_file_size_limit, several times the largest such list, and says
 * of a larger one that it cannot judge it, never that nothing blocks.
 */
inline constexpr std::size_t policy_folder_entries = 1000;
inline constexpr std::uintmax_t policy_file_size_limit = 4 << 20;

/* One policy file's values, as its browser reads them. */
struct policy_file {
	std::filesystem::path file;
	nlohmann::json values;
};

/*
 * A policy file's native-messaging policies: a JSON object of those it
 * sets, or nullopt for a file the browser ignores. Its reader takes
 * comments and trailing commas.
 */
std::optional<nlohmann::json> parse_policy_text(std::string_view text);

/*
 * What files, in the order the browser reads them, say about host: each
 * policy as the last file that sets it says.
 */
std::vector<policy_finding> judge_policies(const std::vector<policy_file> &files, const std::string &host);

/* plutil's path: $RAVLO_PLUTIL (tests run a stand-in), else the system's. */
std::string plutil_path();

/* Where an administrator's file at p is read: below the staging root, or RAVLO_POLICY_ROOT for tests. */
std::filesystem::path below_root(const std::filesystem::path &p, const locations &where);

/*
 * Reads each policy folder (or each preference domain, on macOS) once,
 * however many browsers share it: Chrome's channels do.
 */
class policy_reader {
public:
	/*
	 * What the policies of browser b (by its key) say about host: empty when
	 * nothing stands in the way, or when the browser has no policy folder we
	 * know. Folders are read below where.system_root, or below
	 * $RAVLO_POLICY_ROOT when no root is given (tests stage policies there,
	 * never in /etc).
	 */
	std::vector<policy_finding> against(const browser &b, platform layout, const locations &where,
	    const std::string &host, std::chrono::milliseconds timeout);

private:
	struct read_once {
		std::vector<policy_file> files;
		std::vector<policy_finding> trouble;  /* unreadable, partly_read */
	};
	std::map<std::string, read_once> read_;
};

} // namespace ravlo_bridge

#endif
