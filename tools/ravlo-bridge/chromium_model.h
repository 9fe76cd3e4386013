/*
 * How Chromium finds, reads and checks a native-messaging host manifest,
 * so that the doctor reaches the verdict Chromium reaches, in its order.
 * Followed from Chromium's own source:
 *  - chrome/browser/extensions/api/messaging/native_process_launcher_posix.cc
 *    (FindManifest: the per-user folder, unless policy turns it off, then
 *    the folder for all users; a file "exists" as access(F_OK) says);
 *  - chrome/browser/extensions/api/messaging/native_process_launcher.cc
 *    (DoLaunchOnThreadPool: load, name, origin, absolute path, host
 *    exists, launch; so a forbidden origin is told before a missing host);
 *  - chrome/browser/extensions/api/messaging/native_messaging_host_manifest.cc
 *    (Parse: name, a non-empty description, type, path, allowed_origins as
 *    URL patterns; unknown keys are ignored);
 *  - base/json/json_file_value_serializer.h, base/json/json_reader.h
 *    (JSON_PARSE_CHROMIUM_EXTENSIONS: comments, raw line breaks in
 *    strings and \x escapes; no trailing commas, no other raw control
 *    characters; no size limit, 200 levels of nesting refused);
 *  - extensions/common/url_pattern.cc (Parse, MatchesSecurityOrigin: the
 *    host is canonicalised, so letter case does not count, and the path is
 *    not compared with the origin's).
 */
#ifndef RAVLO_BRIDGE_CHROMIUM_MODEL_H
#define RAVLO_BRIDGE_CHROMIUM_MODEL_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlo_bridge {

/*
 * The manifest's bytes made into standard JSON that reads as Chromium
 * reads the original: raw line breaks inside strings and \xNN escapes
 * become escapes nlohmann takes. Comments are left for the parser, which
 * is told to skip them. Anything else Chromium refuses stays refused.
 */
std::string chromium_json_text(std::string_view text);

/*
 * Why Chromium refuses one allowed_origins entry, and with it the whole
 * manifest: its URL pattern does not parse as an extension pattern, or it
 * matches every extension. nullopt for an entry Chromium takes.
 */
std::optional<std::string> chromium_refuses_origin(const std::string &entry);

/* Whether an entry Chromium takes lets the extension with this id in. */
bool chromium_origin_admits(const std::string &entry, const std::string &extension_id);

/*
 * The manifest Chromium reads for our host: the per-user one when
 * something stands at its path (as access(F_OK) sees it) and per-user
 * hosts are allowed, else the one for all users when something stands
 * there; empty when neither.
 */
std::filesystem::path chromium_lookup(const std::filesystem::path &user_file,
    const std::filesystem::path &system_file, bool user_level_allowed);

/* Where the check with this id falls in Chromium's order; lower is earlier. */
int chromium_check_rank(std::string_view id, const nlohmann::json &manifest);

} // namespace ravlo_bridge

#endif
