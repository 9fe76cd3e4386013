/*
 * Whether macOS knows the Safari companion, and whether the user turned it
 * on, as pluginkit reports it. Safari loads only an extension whose
 * containing application has registered it with PlugInKit; the user then
 * enables it in Safari's Extensions settings.
 */
#ifndef RAVLO_BRIDGE_SAFARI_H
#define RAVLO_BRIDGE_SAFARI_H

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace ravlo_bridge {

struct safari_companion {
	bool queried = false;     /* pluginkit ran and answered */
	std::string query_error;  /* why not */
	bool registered = false;
	char election = ' ';      /* '+' use, '-' ignore, '!' debug, '=' superseded, '?' unknown, ' ' none */
	std::string path;         /* the registered .appex */
};

/* pluginkit's path: $RAVLO_PLUGINKIT (tests run a stand-in), else the system's. */
std::string pluginkit_path();

/* Reads `pluginkit -m -v -i` output: one line a match, the election tag first. */
safari_companion parse_pluginkit(const std::string &output, const std::string &bundle_id);

safari_companion query_safari_companion(std::chrono::milliseconds timeout);

/*
 * Why the registered companion at path is not the one Safari should run,
 * or empty: a copy in Downloads, a build folder, a disk image or a
 * translocated copy vanishes or goes stale, and one outside the Ravlo.app
 * this tool belongs to is another copy's.
 */
std::string safari_copy_problem(const std::string &path, const std::optional<std::filesystem::path> &bundle);

} // namespace ravlo_bridge

#endif
