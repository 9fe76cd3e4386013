/* Manifests read and judged as the browser that reads them would. */
#include "manifest_check.h"

#include <cerrno>

#include <sys/stat.h>

#include "bounded_json.h"
#include "chromium_model.h"
#include "firefox_model.h"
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
	/* Firefox's JSON.parse is strict: what Chromium's reader forgives, Firefox refuses. */
	auto doc = kind == family::firefox ? parse_bounded_json(text, json_comments::refused, &r.too_deep)
	                                   : parse_bounded_json(chromium_json_text(text), json_comments::allowed, &r.too_deep);
	if (!doc) {
		r.what = manifest_reading::not_json;
		return r;
	}
	r.doc = std::move(*doc);
	r.what = r.doc.is_object() ? manifest_reading::ok : manifest_reading::not_object;
	return r;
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
	/* Firefox's schema asks for one add-on at least; Chromium takes an empty list, and lets nobody in. */
	if (kind == family::firefox && list->empty())
		return {"an empty allowed_extensions"};
	for (const auto &entry : *list) {
		if (!entry.is_string())
			refused.push_back(entry.dump());
		else if (kind == family::firefox ? !firefox_accepts_id(entry.get<std::string>())
		                                 : chromium_refuses_origin(entry.get<std::string>()).has_value())
			refused.push_back(entry.get<std::string>());
	}
	return refused;
}

} // namespace ravlo_bridge
