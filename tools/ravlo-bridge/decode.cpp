/*
 * decode: the message inside what the host or the Safari companion hands
 * to the application, for the application's developers. The host opens
 * ravlo://browser?payload=<base64url of the message's JSON>; the companion
 * posts a notification whose object is "presence:<version>" or the
 * standard base64 of the message's JSON. Printed as the monitor prints it.
 */
#include <cctype>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bounded_json.h"
#include "commands.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

constexpr std::string_view url_scheme_and_host = "ravlo://browser";
constexpr std::string_view presence_prefix = "presence:";

/* RFC 4648 base64, either alphabet, padding optional; nullopt on any other byte. */
std::optional<std::string>
base64_decode(const std::string &text, bool url_alphabet)
{
	std::string out;
	unsigned bits = 0;
	int count = 0;
	size_t end = text.size();
	while (end > 0 && text[end - 1] == '=')
		end--;
	if (text.size() - end > 2)
		return std::nullopt;
	for (size_t i = 0; i < end; i++) {
		char c = text[i];
		unsigned v;
		if (c >= 'A' && c <= 'Z')
			v = static_cast<unsigned>(c - 'A');
		else if (c >= 'a' && c <= 'z')
			v = static_cast<unsigned>(c - 'a' + 26);
		else if (c >= '0' && c <= '9')
			v = static_cast<unsigned>(c - '0' + 52);
		else if (c == (url_alphabet ? '-' : '+'))
			v = 62;
		else if (c == (url_alphabet ? '_' : '/'))
			v = 63;
		else
			return std::nullopt;
		bits = (bits << 6) | v;
		count += 6;
		if (count >= 8) {
			count -= 8;
			out.push_back(static_cast<char>((bits >> count) & 0xff));
		}
	}
	/* A lone sixth of a byte is not something an encoder writes. */
	if (count >= 6)
		return std::nullopt;
	return out;
}

/* Without the line breaks and blanks that wrapping a long line in a mail or a log adds. */
std::string
unwrapped(std::string_view text)
{
	std::string out;
	for (char c : text)
		if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
			out.push_back(c);
	return out;
}

/* %XX decoded; nullopt when a % is not followed by two hex digits. */
std::optional<std::string>
percent_decoded(std::string_view text)
{
	auto hex = [](char c) -> int {
		if (c >= '0' && c <= '9')
			return c - '0';
		if (c >= 'a' && c <= 'f')
			return c - 'a' + 10;
		if (c >= 'A' && c <= 'F')
			return c - 'A' + 10;
		return -1;
	};
	std::string out;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '%') {
			out.push_back(text[i]);
			continue;
		}
		if (i + 2 >= text.size())
			return std::nullopt;
		int hi = hex(text[i + 1]);
		int lo = hex(text[i + 2]);
		if (hi < 0 || lo < 0)
			return std::nullopt;
		out.push_back(static_cast<char>(hi * 16 + lo));
		i += 2;
	}
	return out;
}

/* The message, or why encoded (named as what) is not one. */
std::optional<nlohmann::json>
message_in(const std::string &encoded, bool url_alphabet, const std::string &what, std::string &why)
{
	auto bytes = base64_decode(encoded, url_alphabet);
	if (!bytes) {
		why = what + " is not " + (url_alphabet ? "base64url" : "base64");
		return std::nullopt;
	}
	bool too_deep = false;
	auto message = parse_bounded_json(*bytes, json_comments::refused, &too_deep);
	if (!message) {
		why = what + (too_deep ? " is base64 of JSON nested 200 deep, which Chromium's JSON reader refuses"
		                       : " is base64, but of bytes that are not JSON");
		return std::nullopt;
	}
	if (!message->is_object()) {
		why = what + " is base64 of JSON, but not of an object";
		return std::nullopt;
	}
	return message;
}

std::string
trimmed(const std::string &s)
{
	auto first = s.find_first_not_of(" \t\r\n");
	if (first == std::string::npos)
		return {};
	return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool
starts_with_nocase(std::string_view text, std::string_view prefix)
{
	if (text.size() < prefix.size())
		return false;
	for (size_t i = 0; i < prefix.size(); i++)
		if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
			return false;
	return true;
}

/* The message in a ravlo://browser?… URL as pasted: any order of parameters, a fragment, %XX. */
std::optional<nlohmann::json>
message_in_url(std::string_view url, std::string &why)
{
	url.remove_prefix(url_scheme_and_host.size());
	if (auto hash = url.find('#'); hash != std::string_view::npos)
		url = url.substr(0, hash);
	if (url.empty() || (url[0] != '?' && url.substr(0, 2) != "/?")) {
		why = "the URL has no query, so no payload parameter";
		return std::nullopt;
	}
	std::string_view query = url.substr(url.find('?') + 1);
	std::optional<std::string> payload;
	while (!query.empty()) {
		auto amp = query.find('&');
		auto param = query.substr(0, amp);
		if (param.substr(0, 8) == "payload=")
			payload = std::string(param.substr(8));
		query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
	}
	if (!payload) {
		why = "the URL's query has no payload parameter";
		return std::nullopt;
	}
	auto decoded = percent_decoded(unwrapped(*payload));
	if (!decoded) {
		why = "the URL's payload parameter has a % not followed by two hex digits";
		return std::nullopt;
	}
	/* Tools that re-encode URLs turn base64url into base64 now and then: read both. */
	bool standard = decoded->find_first_of("+/") != std::string::npos;
	return message_in(*decoded, !standard, "the URL's payload parameter", why);
}

} // namespace

int
decode(const std::string &input, std::ostream &out, std::ostream &err)
{
	if (input.size() > decode_input_limit) {
		err << "error: the text is over " << (decode_input_limit >> 20)
		    << " MiB, far more than any message the host or the companion hands on\n";
		return exit_bad_data;
	}
	const std::string text = trimmed(input);
	nlohmann::json line; /* keys sorted: "kind" comes first */
	std::string why;
	if (starts_with_nocase(text, url_scheme_and_host)) {
		auto message = message_in_url(text, why);
		if (!message) {
			err << "error: " << visible(why) << "\n";
			return exit_bad_data;
		}
		line["kind"] = "request";
		line["message"] = *message;
	} else if (text.rfind(presence_prefix, 0) == 0) {
		auto version = text.substr(presence_prefix.size());
		if (version.empty()) {
			err << "error: presence: carries no version, which the companion always sends\n";
			return exit_bad_data;
		}
		/* The companion sends its version from a JavaScript string: valid UTF-8, always. */
		if (!fits_json(version)) {
			err << "error: presence: carries a version that is not UTF-8 text, which the companion never sends\n";
			return exit_bad_data;
		}
		line["kind"] = "presence";
		line["version"] = version;
	} else if (auto message = message_in(unwrapped(text), false, "the text", why)) {
		line["kind"] = "request";
		line["message"] = *message;
	} else {
		err << "error: neither a " << url_scheme_and_host << "?payload=… URL nor a Safari notification object "
		    << "(presence:VERSION, or base64 of a JSON object): " << visible(why) << "\n";
		return exit_bad_data;
	}
	/* JSON leaves DEL and C1 controls raw, and refuses bytes that are not UTF-8: neither reaches the terminal. */
	out << visible(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << "\n";
	return exit_ok;
}

} // namespace ravlo_bridge
