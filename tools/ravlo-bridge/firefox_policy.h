/*
 * Firefox's enterprise policies, as far as they touch our add-on. Firefox
 * has no native-messaging policy, but an ExtensionSettings entry whose
 * blocked_permissions holds "nativeMessaging" turns off every add-on that
 * asks for that permission: ours never runs, so it never reaches the host.
 *
 * Followed in Firefox's own source (inside omni.ja):
 *   modules/EnterprisePoliciesParent.sys.mjs: JSONPoliciesProvider picks
 *     ONE file: on Linux /etc/firefox/policies/policies.json when it exists
 *     (SysConfD is /etc/ and the application's name, "firefox" for every
 *     build, ESR too), else policies.json in the distribution folder of the
 *     build that runs; JSON.parse, strict; the file's "policies" object.
 *     On macOS the distribution folder inside Firefox.app; managed
 *     preferences (org.mozilla.firefox), which win there policy by policy,
 *     are not read here.
 *     getExtensionSettings: an entry for the add-on's id, even an empty
 *     one, replaces "*" whole; its allowed_permissions lift its own
 *     blocked_permissions; allowed_permissions under "*" lift nothing.
 *   modules/policies/PolicySchemaValidator.sys.mjs with
 *     browser/.../policies-schema.json: a JSON string is parsed; an
 *     invalid per-id entry is dropped alone, an invalid "*" drops the whole
 *     policy; list items of the wrong type are dropped.
 *   modules/addons/XPIDatabase.sys.mjs (isUsableAddon) and mayInstallAddon:
 *     an add-on that asks for a blocked permission is disabled.
 */
#ifndef RAVLO_BRIDGE_FIREFOX_POLICY_H
#define RAVLO_BRIDGE_FIREFOX_POLICY_H

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browsers.h"

namespace ravlo_bridge {

/*
 * Past this the doctor does not read a policies.json, and says it could
 * not judge it: Firefox reads any size, but no file of policies an
 * administrator writes by hand comes near.
 */
inline constexpr std::uintmax_t firefox_policy_size_limit = 4 << 20;

struct firefox_policy_finding {
	enum {
		blocks,      /* the add-on id is turned off */
		not_judged,  /* too large or too deep for the doctor to read */
		ignored,     /* Firefox applies none of this file: not JSON, unreadable, no "policies" */
	} what;
	std::filesystem::path file;
	std::string id;     /* blocks: the add-on id */
	std::string why;    /* in words */
};

/*
 * Which entry of a policies.json document (the whole file, parsed) blocks
 * nativeMessaging for add-on id, as Firefox resolves it: "ExtensionSettings
 * \"*\"" or "ExtensionSettings \"ID\""; nullopt when none does.
 */
std::optional<std::string> firefox_blocks_native_messaging(const nlohmann::json &document, const std::string &id);

/*
 * What one policies.json's text says about the ids: blocks per id it turns
 * off, or one ignored or not_judged finding. file only names it.
 */
std::vector<firefox_policy_finding> judge_firefox_policy_text(std::string_view text,
    const std::filesystem::path &file, const std::vector<std::string> &ids);

/*
 * The policies.json files Firefox reads on this layout, below
 * where.system_root, or below $RAVLO_POLICY_ROOT when no root is given:
 * one list a build, each in the order Firefox tries them (it reads the
 * first that exists, and only that one).
 */
std::vector<std::vector<std::filesystem::path>> firefox_policy_files(platform layout, const locations &where);

/* What every build's policies say about ids: empty when nothing stands in the way. */
std::vector<firefox_policy_finding> firefox_policies_against(platform layout, const locations &where,
    const std::vector<std::string> &ids);

} // namespace ravlo_bridge

#endif
