/*
 * The host manifest: what we write for each browser, how we recognise our
 * own, and how it and the host reach the disk.
 */
#ifndef RAVLO_BRIDGE_MANIFEST_H
#define RAVLO_BRIDGE_MANIFEST_H

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "browsers.h"

namespace ravlo_bridge {

/* Chromium accepts only lower-case letters, digits, dots and underscores. */
inline constexpr char host_name[] = "com.ravlo.native_messaging";
inline constexpr char manifest_file_name[] = "com.ravlo.native_messaging.json";
/* Also our mark: `uninstall` removes only manifests that carry it. */
inline constexpr char manifest_description[] = "Ravlo browser bridge (com.ravlo.Ravlo)";

/* The companion extension in the Chromium stores, and in Edge's store. */
inline constexpr char companion_extension_id[] = "kpbmeghcnjdaflioehmpcgkbdnjaflic";
inline constexpr char companion_edge_extension_id[] = "hgmpbocjkaenfidlmhbgpkcoejnadfil";
/* The companion add-on's id in Firefox, unless --firefox-extension-id says otherwise. */
inline constexpr char default_firefox_extension_id[] = "companion@ravlo.com";

/* Who may start the host, beyond the built-in companion ids. */
struct audience {
	std::vector<std::string> extension_ids;          /* Chromium ids, extra ones */
	std::vector<std::string> firefox_extension_ids;  /* replaces the default when given */
};

/* Chromium-family ids allowed: the companion's two, then the extra ones, no repeats. */
std::vector<std::string> chromium_ids(const audience &who);
std::vector<std::string> firefox_ids(const audience &who);
std::string origin_of(const std::string &extension_id);

/* Extension ids are 32 letters a to p. */
bool is_chromium_extension_id(const std::string &id);
/* Add-on ids are an e-mail-like name or a GUID in braces. */
bool is_firefox_extension_id(const std::string &id);

/*
 * Who a manifest of ours already lets in, with who joins and who leaves:
 * installing again never drops an id that an earlier install added.
 */
audience merged_audience(const nlohmann::json &existing, const audience &joining,
    const std::vector<std::string> &leaving);

/*
 * The manifest's exact bytes: stable, so an unchanged setting rewrites
 * nothing. For Chromium, keys of kept that are not ours follow ours: a
 * user may have added them, and Chromium ignores keys it does not know.
 * Firefox refuses the whole manifest over such a key, so its manifest
 * holds ours alone (install keeps the user's file as a backup).
 */
std::string manifest_text(family kind, const std::filesystem::path &host, const audience &who,
    const nlohmann::json &kept = nlohmann::json::object());

/* A manifest of ours: an object named as ours, carrying our description or none. */
bool is_ours(const nlohmann::json &manifest);

/*
 * Browsers read a manifest of any size; we read up to this, which is
 * thousands of times the size of ours, and call anything larger too large
 * to judge, never what a browser makes of it.
 */
inline constexpr std::uintmax_t manifest_size_limit = 4 << 20;

/* What stands at a manifest's path, as read. Links are followed. */
struct manifest_read {
	enum state {
		absent,      /* nothing there, and no link */
		parsed,      /* JSON (with // and block comments, as Chromium allows): see json */
		not_json,
		too_large,   /* over manifest_size_limit */
		not_a_file,  /* a folder, a link to nothing, a device */
		unreadable   /* see error */
	} what = absent;
	nlohmann::json json;
	bool too_deep = false;   /* not_json: nested as deep as Chromium refuses */
	std::error_code error;
	std::uintmax_t size = 0;

	bool ours() const;
	/* In words, for "kept (...)" and the doctor: "cannot read: Permission denied". */
	std::string why_not_ours() const;
};

manifest_read load_manifest(const std::filesystem::path &file);

/* What load_manifest makes of a manifest's bytes: parsed or not_json. */
manifest_read parse_manifest_text(std::string_view text);

/* Parsed manifest, or nullopt for anything load_manifest does not call parsed. */
std::optional<nlohmann::json> read_manifest(const std::filesystem::path &file);

/* The whole file; nullopt when it cannot be read, or holds more than limit bytes. */
std::optional<std::string> read_bytes(const std::filesystem::path &file,
    std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max());

enum class write_outcome { written, unchanged };

/*
 * Puts text at file unless it already holds exactly that: written beside
 * it under a temporary name, synced and renamed, so a browser reading it
 * sees the old manifest or the new one. Throws std::system_error.
 */
write_outcome write_file_atomically(const std::filesystem::path &file, const std::string &text,
    std::filesystem::perms mode);

/*
 * Moves whatever stands at file (a manifest, a link, a folder) to the first
 * free name of file.bak, file.bak.1, file.bak.2, ...: an earlier backup is
 * never overwritten. Callers hold the folder's lock. Returns the backup's
 * path; throws std::system_error.
 */
std::filesystem::path move_aside(const std::filesystem::path &file);

/*
 * The first free name of file + suffix, then file + suffix + ".1", ".2",
 * ...: where a printed move puts something aside without overwriting what
 * an earlier move put there.
 */
std::filesystem::path free_name_beside(const std::filesystem::path &file, const std::string &suffix);

/*
 * Creates folder and its missing parents as 0755 whatever the umask, so
 * that every user's browser can read what we put there.
 */
std::error_code make_folders(const std::filesystem::path &folder);

/* Whether the writer whose pid is digits (a temporary's suffix) is gone: false while it may still write. */
bool process_gone(std::string_view digits);

/* Temporary files of file's writers (file.tmp.<pid>) whose process is gone. */
std::vector<std::filesystem::path> stale_temporaries(const std::filesystem::path &file);

/* Whether text can stand in a JSON string as it is (valid UTF-8). */
bool fits_json(const std::string &text);

/* Errors that mean "not allowed here", where sudo or --user is the way out. */
bool is_permission_error(const std::error_code &ec);

} // namespace ravlo_bridge

#endif
