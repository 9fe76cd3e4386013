/* repair's memory of fixes that did not mend: see repair_history.h. */
#include "repair_history.h"

#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "bounded_json.h"
#include "manifest.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* A few hundred entries at most: every problem the doctor knows, at every place. */
constexpr std::uintmax_t history_size_limit = 256 << 10;
// Counts entries accepted, not elements seen: a malformed element that is skipped uses up none of
// it.
constexpr std::size_t history_entry_limit = 512;

} // namespace

fs::path
repair_history_file(bool system_wide, const locations &where)
{
	if (system_wide)
		return with_root("/var/lib/ravlo-bridge/repairs.json", where);
	// Unset, empty and relative values all fall back to .local/state under the home;
	// XDG_STATE_HOME=/data/state gives /data/state/ravlo-bridge/repairs.json.
	const char *state = std::getenv("XDG_STATE_HOME");
	/* A relative value is ignored, as the base-directory rules say. */
	fs::path folder = state != nullptr && *state == '/' ? fs::path(state) : where.home / ".local/state";
	return folder / "ravlo-bridge/repairs.json";
}

std::vector<unmended>
read_repair_history(const fs::path &file)
{
	std::vector<unmended> entries;
	auto text = read_bytes(file, history_size_limit);
	if (!text)
		return entries;
	auto doc = parse_bounded_json(*text);
	// On an object without "unmended", [] yields null, which is no array, so such a file reads as
	// an empty history.
	if (!doc || !doc->is_object() || !(*doc)["unmended"].is_array())
		return entries;
	for (const auto &e : (*doc)["unmended"]) {
		if (entries.size() == history_entry_limit)
			break;
		// The object test must come first, since value() throws on anything else. The key is the
		// one field an entry cannot do without: repair matches problems by it.
		if (!e.is_object() || !e.value("key", nlohmann::json()).is_string())
			continue;
		unmended u;
		u.key = e["key"].get<std::string>();
		// A missing or mistyped "at" becomes 0 and "fix" an empty string; the entry still holds
		// its fix back.
		auto at = e.value("at", nlohmann::json());
		u.at = at.is_number_integer() ? at.get<long long>() : 0;
		auto fix = e.value("fix", nlohmann::json());
		u.fix = fix.is_string() ? fix.get<std::string>() : std::string();
		entries.push_back(std::move(u));
	}
	return entries;
}

std::string
write_repair_history(const fs::path &file, const std::vector<unmended> &entries)
{
	std::error_code ec;
	if (entries.empty()) {
		// A file that is already absent counts as removed.
		if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
			return ec.message();
		return {};
	}
	nlohmann::json doc;
	doc["unmended"] = nlohmann::json::array();
	for (const auto &e : entries)
		doc["unmended"].push_back({{"key", e.key}, {"at", e.at}, {"fix", e.fix}});
	if (auto made = make_folders(file.parent_path()))
		return made.message();
	try {
		// Without the replace handler, dump would throw on text that is not UTF-8, and that
		// exception is no system_error, so the catch below would let it through.
		write_file_atomically(file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
		    fs::perms::owner_read | fs::perms::owner_write);
	} catch (const std::system_error &e) {
		return e.code().message();
	}
	return {};
}

} // namespace ravlo_bridge
