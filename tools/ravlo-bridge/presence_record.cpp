/*
 * Presence records read field by field, each of the type the host writes,
 * and the host's fixed start read on its own, for a record whose message
 * does not read.
 */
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

/* The bytes the host allows in an extension id, and the most it records. */
bool
is_extension_id_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '_' ||
	       c == '{' || c == '}' || c == '-' || c == '.';
}
constexpr size_t extension_id_limit = 191;
constexpr size_t bridge_version_limit = 64;

/* Takes word off the front of text, when text starts with it. */
bool
take(std::string_view &text, std::string_view word)
{
	if (text.substr(0, word.size()) != word)
		return false;
	text.remove_prefix(word.size());
	return true;
}

/* The longest run (at most limit + 1 bytes) at text's front of bytes that fit. */
template <class Fits>
std::string_view
run_of(std::string_view text, size_t limit, Fits fits)
{
	size_t n = 0;
	while (n < text.size() && n <= limit && fits(text[n]))
		n++;
	return text.substr(0, n);
}

/*
 * What the host prints before the message, byte for byte:
 * {"last_seen_unix":N,"extension_id":"ID","bridge_version":"V","message":
 * The host writes the id in its own alphabet and its version unescaped, so
 * this start reads whatever the message after it holds.
 */
std::optional<presence_record>
read_fixed_start(std::string_view text)
{
	presence_record r;
	if (!take(text, R"({"last_seen_unix":)"))
		return std::nullopt;
	bool negative = take(text, "-");
	/* 18 digits cannot overflow long long, and no clock reads past them. */
	auto digits = run_of(text, 18, [](char c) { return c >= '0' && c <= '9'; });
	if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0'))
		return std::nullopt;
	for (char c : digits)
		r.last_seen_unix = r.last_seen_unix * 10 + (c - '0');
	if (negative)
		r.last_seen_unix = -r.last_seen_unix;
	text.remove_prefix(digits.size());

	if (!take(text, R"(,"extension_id":")"))
		return std::nullopt;
	auto id = run_of(text, extension_id_limit, is_extension_id_char);
	if (id.empty() || id.size() > extension_id_limit)
		return std::nullopt;
	r.extension_id = id;
	text.remove_prefix(id.size());

	if (!take(text, R"(","bridge_version":")"))
		return std::nullopt;
	auto version = run_of(text, bridge_version_limit,
	    [](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; });
	if (version.empty() || version.size() > bridge_version_limit)
		return std::nullopt;
	r.bridge_version = version;
	text.remove_prefix(version.size());
	if (!take(text, R"(","message":)"))
		return std::nullopt;
	return r;
}

/* The record parsed whole, every field of the type the host writes. */
std::optional<presence_record>
read_whole_record(std::string_view text, std::string &why)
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

} // namespace

std::optional<presence_record>
read_presence_record(std::string_view text, std::string &why)
{
	auto whole = read_whole_record(text, why);
	auto start = read_fixed_start(text);
	if (!start)
		return whole;
	/*
	 * The host's own bytes say when and for which id it wrote; a message
	 * could repeat those keys after them, so the start is what counts.
	 */
	if (whole) {
		start->companion_version = whole->companion_version;
		return start;
	}
	/* Browsers send only JSON objects: a message that does not read came from a local program. */
	const std::string local = ": a local program sent it";
	start->message_trouble = why == "not JSON" ? "its message is not JSON, which no browser sends" + local
	                         : why.rfind("nested ", 0) == 0 ? "its message is " + why + local
	                         : why.rfind("message", 0) == 0 ? "its " + why
	                                                         : "the rest of it does not read: " + why;
	why.clear();
	return start;
}

} // namespace ravlo_bridge
