/*
 * Reads a host manifest the way its browser will, and says what the
 * browser would refuse (chromium_model.h and firefox_model.h hold each
 * browser's rules). Chromium rejects the whole manifest over a single
 * allowed_origins entry that is not an extension pattern, and then reports
 * the host as not found; Firefox passes it over for one add-on id it does
 * not take.
 */
#ifndef RAVLO_BRIDGE_MANIFEST_CHECK_H
#define RAVLO_BRIDGE_MANIFEST_CHECK_H

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browsers.h"

namespace ravlo_bridge {

struct manifest_reading {
	enum state { ok, missing, not_a_file, dangling_link, link_loop, unreadable, too_large, not_json, not_object } what =
	    missing;
	nlohmann::json doc;
	std::string why;   /* the system's words, for unreadable */
	bool too_deep = false;  /* not_json: nested as deep as Chromium refuses */
};

/* Chromium's reader takes // and block comments; Firefox's takes strict JSON. */
manifest_reading read_as_browser(const std::filesystem::path &file, family kind);

/*
 * The same for a manifest's bytes: ok, not_json or not_object. doc holds
 * the keys a browser reads; any other key is there with null, its value
 * not kept.
 */
manifest_reading read_text_as_browser(std::string_view text, family kind);

/*
 * The entries of allowed_origins (Chromium) or allowed_extensions (Firefox)
 * for which the browser rejects the whole manifest; a list that is not a
 * list is one such entry, shown as its JSON.
 */
std::vector<std::string> refused_entries(const nlohmann::json &manifest, family kind);

} // namespace ravlo_bridge

#endif
