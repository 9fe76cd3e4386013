/*
 * How Firefox finds, reads and checks a native-messaging host manifest,
 * so that the doctor reaches the verdict Firefox reaches. Followed from
 * Firefox's own source (also inside the installed omni.ja):
 *  - toolkit/components/extensions/NativeManifests.sys.mjs (_tryPaths:
 *    the per-user folder, then the one for all users; a file that is
 *    missing, unreadable, not JSON, refused by the schema, or that does
 *    not name our host, type, an absolute path and our add-on is passed
 *    over, and the next one tried);
 *  - toolkit/components/extensions/schemas/native_manifest.json and the
 *    ExtensionID type of schemas/manifest.json (every key required,
 *    description may be empty, no key it does not know, at least one
 *    add-on id, each of one of two shapes);
 *  - toolkit/components/extensions/NativeMessaging.sys.mjs ("No such
 *    native application" when no manifest serves; the host's path as
 *    given to Subprocess).
 * Firefox reads the manifest with JSON.parse: no comments, no trailing
 * commas, no raw line breaks in strings.
 */
#ifndef RAVLO_BRIDGE_FIREFOX_MODEL_H
#define RAVLO_BRIDGE_FIREFOX_MODEL_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlo_bridge {

/* The keys Firefox's schema knows for a stdio host; it refuses a manifest with any other. */
inline constexpr const char *firefox_manifest_keys[] = {"name", "description", "path", "type", "allowed_extensions"};

/* Whether Firefox's schema takes this add-on id (name@domain or a GUID in braces, any case). */
bool firefox_accepts_id(const std::string &id);

/* The keys of manifest that Firefox does not know. */
std::vector<std::string> firefox_unknown_keys(const nlohmann::json &manifest);

/*
 * Why Firefox passes over the manifest at file for the add-on with this
 * id, in words; nullopt when it reads it and uses it.
 */
std::optional<std::string> firefox_passes_over(const std::filesystem::path &file, const std::string &addon_id);

/*
 * The manifest Firefox uses for our host: the first of the per-user one
 * and the one for all users that it does not pass over; empty when it
 * passes over both. passed, when given, gets what it passed over and why.
 */
std::filesystem::path firefox_lookup(const std::filesystem::path &user_file, const std::filesystem::path &system_file,
    const std::string &addon_id, std::vector<std::pair<std::filesystem::path, std::string>> *passed = nullptr);

/* Where the check with this id falls in Firefox's order; lower is earlier. */
int firefox_check_rank(std::string_view id);

} // namespace ravlo_bridge

#endif
