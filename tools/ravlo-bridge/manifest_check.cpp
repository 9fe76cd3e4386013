/* Manifests read and judged as the browser that reads them would. */
#include "manifest_check.h"

#include <algorithm>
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

namespace {

/* The keys either browser reads in a host manifest; the values of others are never kept. */
constexpr const char *read_keys[] = {"name", "description", "path", "type", "allowed_origins", "allowed_extensions"};

/*
 * The whole text is parsed, so what the browser refuses is refused here
 * too, nesting bounded as parse_bounded_json bounds it; but of the keys no
 * browser reads only the names are kept (Firefox refuses a manifest over
 * them), each with null: a manifest padded to our bound costs no more
 * memory than its text.
 */
std::optional<nlohmann::json>
parse_read_keys(std::string_view text, json_comments comments, bool *too_deep)
{
	bool deep = false;
	std::vector<std::string> others;
	auto keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
		using ev = nlohmann::json::parse_event_t;
		if ((event == ev::object_start || event == ev::array_start) &&
		    static_cast<std::size_t>(depth) + 1 >= json_nesting_refused) {
			deep = true;
			return false;
		}
		if (event == ev::key && depth == 1 &&
		    std::find(std::begin(read_keys), std::end(read_keys), parsed) == std::end(read_keys)) {
			others.push_back(parsed.get<std::string>());
			return false;
		}
		return true;
	};
	auto value = nlohmann::json::parse(text.begin(), text.end(), keep, false, comments == json_comments::allowed);
	*too_deep = deep && !value.is_discarded();
	if (deep || value.is_discarded())
		return std::nullopt;
	if (value.is_object())
		for (const auto &key : others)
			value[key] = nullptr;
	return value;
}

} // namespace

manifest_reading
read_text_as_browser(std::string_view text, family kind)
{
	manifest_reading r;
	/* Firefox's JSON.parse is strict: what Chromium's reader forgives, Firefox refuses. */
	auto doc = kind == family::firefox ? parse_read_keys(text, json_comments::refused, &r.too_deep)
	                                   : parse_read_keys(chromium_json_text(text), json_comments::allowed, &r.too_deep);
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
