/* Presence records read field by field, each of the type the host writes. */
#include "presence_record.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "bounded_json.h"

namespace ravlo_bridge {

namespace {

/* "is a number, not a string", for the doctor's detail. */
std::string
not_a(const nlohmann::json &value, const char *wanted)
{
	const char *article = value.is_null() ? "" : value.is_object() || value.is_array() ? "an " : "a ";
	return std::string("is ") + article + value.type_name() + ", not " + wanted;
}

/* The string at key, when present; why says what is wrong when it is not a string. */
bool
optional_string(const nlohmann::json &object, const char *key, std::string &out, std::string &why)
{
	auto it = object.find(key);
	if (it == object.end())
		return true;
	if (!it->is_string()) {
		why = std::string(key) + " " + not_a(*it, "a string");
		return false;
	}
	out = it->get<std::string>();
	return true;
}

} // namespace

std::optional<presence_record>
read_presence_record(std::string_view text, std::string &why)
{
	bool too_deep = false;
	auto doc = parse_bounded_json(text, json_comments::refused, &too_deep);
	if (!doc) {
		why = too_deep ? "nested 200 deep, past what Chromium's JSON reader takes" : "not JSON";
		return std::nullopt;
	}
	if (!doc->is_object()) {
		why = "the record " + not_a(*doc, "an object");
		return std::nullopt;
	}
	presence_record r;
	auto seen = doc->find("last_seen_unix");
	if (seen == doc->end()) {
		why = "no last_seen_unix";
		return std::nullopt;
	}
	/* The host writes a whole number of seconds; a fraction or a number past long long is not its. */
	if (seen->is_number_unsigned() ? seen->get<std::uint64_t>() > static_cast<std::uint64_t>(
	                                                                   std::numeric_limits<long long>::max())
	                               : !seen->is_number_integer()) {
		why = "last_seen_unix " + (seen->is_number() ? std::string("is not a whole number of seconds")
		                                             : not_a(*seen, "a number"));
		return std::nullopt;
	}
	r.last_seen_unix = seen->get<long long>();
	if (doc->find("extension_id") == doc->end()) {
		why = "no extension_id";
		return std::nullopt;
	}
	if (!optional_string(*doc, "extension_id", r.extension_id, why) ||
	    !optional_string(*doc, "bridge_version", r.bridge_version, why))
		return std::nullopt;
	auto message = doc->find("message");
	if (message != doc->end()) {
		if (!message->is_object()) {
			why = "message " + not_a(*message, "an object");
			return std::nullopt;
		}
		if (!optional_string(*message, "version", r.companion_version, why)) {
			why = "message's " + why;
			return std::nullopt;
		}
	}
	return r;
}

} // namespace ravlo_bridge
