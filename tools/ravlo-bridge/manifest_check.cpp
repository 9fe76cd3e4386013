/* Manifests read and judged as the browser that reads them would. */
#include "manifest_check.h"

#include <cerrno>

#include <sys/stat.h>

#include "bounded_json.h"
#include "manifest.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

manifest_reading
read_as_browser(const fs::path &file, family kind)
{
	manifest_reading r;
	std::error_code ec;
	if (!fs::exists(fs::symlink_status(file, ec)))
		return r;
	if (!fs::is_regular_file(fs::status(file, ec))) {
		/* A link to itself, or round a circle of links, leads nowhere as surely as one to nothing, but is not one. */
		struct stat st {};
		bool link = fs::is_symlink(fs::symlink_status(file, ec));
		r.what = !link || ::stat(file.c_str(), &st) == 0 ? manifest_reading::not_a_file
		         : errno == ELOOP                       ? manifest_reading::link_loop
		                                                : manifest_reading::dangling_link;
		return r;
	}
	errno = 0;
	auto text = read_bytes(file, manifest_size_limit);
	if (!text) {
		r.what = errno == EFBIG ? manifest_reading::too_large : manifest_reading::unreadable;
		r.why = std::generic_category().message(errno);
		return r;
	}
	return read_text_as_browser(*text, kind);
}

manifest_reading
read_text_as_browser(std::string_view text, family kind)
{
	manifest_reading r;
	/* Firefox's JSON.parse takes no comments: what Chromium forgives, Firefox refuses. */
	auto doc = parse_bounded_json(text, kind == family::firefox ? json_comments::refused : json_comments::allowed,
	    &r.too_deep);
	if (!doc) {
		r.what = manifest_reading::not_json;
		return r;
	}
	r.doc = std::move(*doc);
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
