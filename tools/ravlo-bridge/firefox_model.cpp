/* Firefox's way with a host manifest; see firefox_model.h for its sources. */
#include "firefox_model.h"

#include <algorithm>
#include <cctype>

#include "manifest.h"
#include "manifest_check.h"
#include "problem_catalogue.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

bool
word_char(char c)
{
	// A plain char may be negative, and passing a negative value other than EOF to isalnum is
	// undefined, hence the cast.
	return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

/* The schema's pattern for a host's name: ^\w+(\.\w+)*$ */
bool
firefox_accepts_name(std::string_view name)
{
	// Refusing a dot at the end here is also what keeps name[i + 1] in the loop below inside the
	// view.
	if (name.empty() || name.front() == '.' || name.back() == '.')
		return false;
	// A dot must not be followed by another: "a.b" passes, while "a..b" fails at i = 1, where
	// name[2] is a dot too.
	for (std::size_t i = 0; i < name.size(); i++)
		if (name[i] == '.' ? name[i + 1] == '.' : !word_char(name[i]))
			return false;
	return true;
}

/* What the schema refuses in a manifest: the first fault, in words. */
std::optional<std::string>
schema_fault(const nlohmann::json &m)
{
	if (!m.is_object())
		return "it is not a JSON object";
	// Presence comes before any lookup by key: operator[] on a const object is undefined for a key
	// that is not there. The type test after it likewise keeps get<std::string>() from throwing.
	for (const char *key : firefox_manifest_keys)
		if (!m.contains(key))
			return std::string("it has no \"") + key + "\"";
	for (const char *key : {"name", "description", "path", "type"})
		if (!m[key].is_string())
			return std::string("its \"") + key + "\" is not a string";
	if (!firefox_accepts_name(m["name"].get<std::string>()))
		return "its \"name\" is not a name Firefox takes";
	// "pkcs11" is no schema fault, so it passes here; firefox_passes_over refuses it afterwards in
	// words of its own.
	auto type = m["type"].get<std::string>();
	if (type != "stdio" && type != "pkcs11")
		return "its \"type\" is \"" + type + "\"";
	const auto &ids = m["allowed_extensions"];
	if (!ids.is_array() || ids.empty())
		return "its \"allowed_extensions\" is not a list of at least one add-on id";
	for (const auto &id : ids)
		if (!id.is_string() || !firefox_accepts_id(id.get<std::string>()))
			return "its \"allowed_extensions\" holds " + id.dump() + ", which is not an add-on id";
	if (auto extra = firefox_unknown_keys(m); !extra.empty())
		return "it holds \"" + extra.front() + "\", a key Firefox does not know";
	return std::nullopt;
}

} // namespace

bool
firefox_accepts_id(const std::string &id)
{
	auto ok = [](std::string_view part, bool dashes_braces) {
		return std::all_of(part.begin(), part.end(), [&](char c) {
			return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
			       (dashes_braces ? c == '-' : (c == '-' || c == '.' || c == '_'));
		});
	};
	// The split is at the first @, so "a@b@c" fails on the second one, which neither part may
	// hold. The part before may be empty ("@example" passes, as all_of holds for an empty range);
	// the part after may not.
	if (auto at = id.find('@'); at != std::string::npos)
		return at + 1 < id.size() && ok(std::string_view(id).substr(0, at), false) &&
		       ok(std::string_view(id).substr(at + 1), false);
	static constexpr std::string_view guid_shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
	// Equal lengths let the loop index both strings with one i; an x in the shape stands for a hex
	// digit, any other character for itself.
	if (id.size() != guid_shape.size())
		return false;
	for (std::size_t i = 0; i < id.size(); i++)
		if (guid_shape[i] == 'x' ? std::isxdigit(static_cast<unsigned char>(id[i])) == 0 : id[i] != guid_shape[i])
			return false;
	return true;
}

std::vector<std::string>
firefox_unknown_keys(const nlohmann::json &manifest)
{
	std::vector<std::string> extra;
	// On an array, items() would give the indices as keys, and each would be reported as unknown.
	if (!manifest.is_object())
		return extra;
	for (const auto &[key, value] : manifest.items())
		if (std::find(std::begin(firefox_manifest_keys), std::end(firefox_manifest_keys), key) ==
		    std::end(firefox_manifest_keys))
			extra.push_back(key);
	return extra;
}

std::optional<std::string>
firefox_passes_over(const fs::path &file, const std::string &addon_id)
{
	auto m = read_as_browser(file, family::firefox);
	switch (m.what) {
	case manifest_reading::missing: return "nothing is there";
	case manifest_reading::not_a_file:
	case manifest_reading::dangling_link:
	case manifest_reading::link_loop: return "it is not a file";
	case manifest_reading::unreadable: return "it cannot be read: " + m.why;
	case manifest_reading::too_large: return "it is too large to judge";
	case manifest_reading::not_json: return "it is not JSON";
	// not_object goes on to schema_fault, whose first test supplies the words for it.
	case manifest_reading::not_object:
	case manifest_reading::ok: break;
	}
	// This must stay ahead of the tests below, which index the keys and take "path" as a string
	// without checking again.
	if (auto fault = schema_fault(m.doc))
		return fault;
	const auto &doc = m.doc;
	if (doc["type"] != "stdio")
		return "its \"type\" is not \"stdio\"";
	if (doc["name"] != host_name)
		return "it names another host";
	if (!fs::path(doc["path"].get<std::string>()).is_absolute())
		return "its \"path\" is not absolute";
	// The match is exact, case included: a GUID listed in capitals passes the schema but does not
	// let in the same id given in small letters.
	const auto &ids = doc["allowed_extensions"];
	if (std::find(ids.begin(), ids.end(), addon_id) == ids.end())
		return "it does not let " + addon_id + " in";
	return std::nullopt;
}

fs::path
firefox_lookup(const fs::path &user_file, const fs::path &system_file, const std::string &addon_id,
    std::vector<std::pair<fs::path, std::string>> *passed)
{
	// The order is the precedence: once the per-user file serves, the system one is neither read
	// nor judged. An empty path is skipped without an entry in passed, which is appended to and
	// not cleared first.
	for (const auto &file : {user_file, system_file}) {
		if (file.empty())
			continue;
		auto why = firefox_passes_over(file, addon_id);
		if (!why)
			return file;
		if (passed != nullptr)
			passed->emplace_back(file, *why);
	}
	return {};
}

int
firefox_check_rank(std::string_view id)
{
	/* Every fault before the start is told the same way, so only the start divides them. */
	static const std::pair<std::string_view, int> order[] = {
	    {check_id::policy, 0},
	    {check_id::manifest_present, 10},
	    {check_id::manifest_valid_json, 20},
	    {check_id::manifest_ours, 30},
	    {check_id::manifest_name, 40},
	    {check_id::manifest_description, 41},
	    {check_id::manifest_type, 42},
	    {check_id::host_path_absolute, 43},
	    {check_id::allowed_entries, 44},
	    {check_id::manifest_keys, 45},
	    {check_id::allowed_ids, 50},
	    {check_id::host_executable, 70},
	    {check_id::host_ping, 100},
	};
	for (const auto &[name, rank] : order)
		if (name == id)
			return rank;
	// An id not in the table falls between host_executable (70) and host_ping (100), so it sorts
	// after every manifest check but ahead of the ping.
	return 90;
}

} // namespace ravlo_bridge
