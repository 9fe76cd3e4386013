/* Manifests read and judged as the browser that reads them would. */
#include "manifest_check.h"

#include "manifest.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

manifest_reading
read_as_browser(const fs::path &file, family kind)
{
	manifest_reading r;
	auto m = load_manifest(file);
	std::error_code ec;
	switch (m.what) {
	case manifest_read::absent:
		return r;
	case manifest_read::not_a_file:
		r.what = fs::is_symlink(fs::symlink_status(file, ec)) && !fs::exists(file, ec) ? manifest_reading::dangling_link
		                                                                                : manifest_reading::not_a_file;
		return r;
	case manifest_read::unreadable:
		r.what = manifest_reading::unreadable;
		r.why = m.error.message();
		return r;
	case manifest_read::too_large:
		r.what = manifest_reading::too_large;
		return r;
	case manifest_read::not_json:
		r.what = manifest_reading::not_json;
		return r;
	case manifest_read::parsed:
		break;
	}
	r.doc = std::move(m.json);
	if (kind == family::firefox) {
		/* Firefox's JSON.parse takes no comments: what load_manifest forgave, Firefox refuses. */
		auto text = read_bytes(file, manifest_size_limit);
		if (!text || nlohmann::json::parse(*text, nullptr, false).is_discarded()) {
			r.what = manifest_reading::not_json;
			return r;
		}
	}
	r.what = r.doc.is_object() ? manifest_reading::ok : manifest_reading::not_object;
	return r;
}

bool
is_allowed_origin(const std::string &entry)
{
	const std::string scheme = "chrome-extension://";
	return entry.size() == scheme.size() + 33 && entry.rfind(scheme, 0) == 0 && entry.back() == '/' &&
	       is_chromium_extension_id(entry.substr(scheme.size(), 32));
}

std::vector<std::string>
refused_entries(const nlohmann::json &manifest, family kind)
{
	const char *key = kind == family::firefox ? "allowed_extensions" : "allowed_origins";
	std::vector<std::string> refused;
	auto list = manifest.find(key);
	if (list == manifest.end())
		return {std::string("no ") + key + " list"};
	if (!list->is_array())
		return {list->dump()};
	for (const auto &entry : *list) {
		bool good = entry.is_string() && (kind == family::firefox ? is_firefox_extension_id(entry.get<std::string>())
		                                                          : is_allowed_origin(entry.get<std::string>()));
		if (!good)
			refused.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
	}
	return refused;
}

} // namespace ravlo_bridge
