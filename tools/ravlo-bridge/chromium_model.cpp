/* Chromium's way with a host manifest; see chromium_model.h for its sources. */
#include "chromium_model.h"

#include <algorithm>
#include <cctype>

#include <unistd.h>

#include "problem_catalogue.h"

namespace ravlo_bridge {

namespace {

bool
is_hex(char c)
{
	return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

/* What a host pattern holds once it parsed, or why it did not. */
struct origin_pattern {
	std::optional<std::string> refused;
	std::string scheme;
	std::string host;   /* canonical: lower case, no trailing dots */
	bool every_host = false;
};

/*
 * A host as Chromium's canonicaliser leaves it, for the ASCII hosts an
 * extension id can be: letters in lower case. The code points that no
 * host may hold make it invalid. Hosts with other bytes (IDN) are kept as
 * they stand: they cannot equal an extension id either way.
 */
std::optional<std::string>
canonical_host(std::string_view host)
{
	static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
	std::string out;
	for (char c : host) {
		auto u = static_cast<unsigned char>(c);
		if (u < 0x20 || u == 0x7f || forbidden.find(c) != std::string_view::npos)
			return std::nullopt;
		out += static_cast<char>(std::tolower(u));
	}
	return out;
}

/* URLPattern::Parse for a pattern of the extension scheme, as the manifest parser asks. */
origin_pattern
parse_origin(const std::string &entry)
{
	origin_pattern p;
	auto refuse = [&p](const char *why) {
		p.refused = why;
		return p;
	};
	if (entry == "<all_urls>") {
		p.every_host = true;
		return p;
	}
	bool standard_separator = true;
	auto scheme_end = entry.find("://");
	if (scheme_end == std::string::npos) {
		scheme_end = entry.find(':');
		standard_separator = false;
	}
	if (scheme_end == std::string::npos)
		return refuse("Missing scheme separator.");
	p.scheme = entry.substr(0, scheme_end);
	/* "*" parses, but then stands for web schemes only, which an extension pattern excludes. */
	if (p.scheme != "chrome-extension" && p.scheme != "*")
		return refuse("Invalid scheme.");
	if (!standard_separator)
		return refuse("Wrong scheme separator.");
	auto host_start = scheme_end + 3;
	if (host_start >= entry.size())
		return refuse("Host can not be empty.");
	auto host_end = entry.find('/', host_start);
	if (host_end == host_start)
		return refuse("Host can not be empty.");
	if (host_end == std::string::npos)
		return refuse("Empty path.");
	std::string_view host_and_port(entry.data() + host_start, host_end - host_start);
	auto port_at = std::string_view::npos;
	if (host_and_port.front() == '[') {
		auto close = host_and_port.find(']');
		if (close == std::string_view::npos)
			return refuse("Invalid host.");
		if (close == 1)
			return refuse("Host can not be empty.");
		if (close + 1 < host_and_port.size()) {
			if (host_and_port[close + 1] != ':')
				return refuse("Invalid host.");
			port_at = close + 1;
		}
	} else {
		port_at = host_and_port.find(':');
	}
	/* The extension scheme has no default port, so only "*" is a port it takes. */
	if (port_at != std::string_view::npos && host_and_port.substr(port_at + 1) != "*")
		return refuse("Invalid port.");
	auto host = host_and_port.substr(0, port_at);
	if (host.empty())
		return refuse("Host can not be empty.");
	if (host == "*") {
		p.every_host = true;
		host = {};
	} else if (host.substr(0, 2) == "*.") {
		if (host.size() == 2)
			return refuse("Host can not be empty.");
		p.every_host = true;
		host.remove_prefix(2);
	}
	if (host.find('*') != std::string_view::npos)
		return refuse("Invalid host wildcard.");
	if (!host.empty()) {
		auto canonical = canonical_host(host);
		if (!canonical || canonical->empty())
			return refuse("Invalid host.");
		p.host = *canonical;
	}
	return p;
}

} // namespace

std::string
chromium_json_text(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	enum { code, string, line_comment, block_comment } at = code;
	for (std::size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		char next = i + 1 < text.size() ? text[i + 1] : '\0';
		switch (at) {
		case code:
			if (c == '"')
				at = string;
			else if (c == '/' && next == '/')
				at = line_comment;
			else if (c == '/' && next == '*') {
				out += "/*";
				i++;
				at = block_comment;
				continue;
			}
			break;
		case line_comment:
			if (c == '\n')
				at = code;
			break;
		case block_comment:
			if (c == '*' && next == '/') {
				out += "*/";
				i++;
				at = code;
				continue;
			}
			break;
		case string:
			if (c == '"') {
				at = code;
			} else if (c == '\n') {
				out += "\\n";
				continue;
			} else if (c == '\r') {
				out += "\\r";
				continue;
			} else if (c == '\\' && next == 'x' && i + 3 < text.size() && is_hex(text[i + 2]) && is_hex(text[i + 3])) {
				out += "\\u00";
				out += text.substr(i + 2, 2);
				i += 3;
				continue;
			} else if (c == '\\' && i + 1 < text.size()) {
				out += c;
				out += next;
				i++;
				continue;
			}
			break;
		}
		out += c;
	}
	return out;
}

std::optional<std::string>
chromium_refuses_origin(const std::string &entry)
{
	auto p = parse_origin(entry);
	if (p.refused)
		return "\"" + entry + "\": " + *p.refused;
	if (p.every_host)
		return "\"" + entry + "\" matches every extension, which is not allowed";
	return std::nullopt;
}

bool
chromium_origin_admits(const std::string &entry, const std::string &extension_id)
{
	auto p = parse_origin(entry);
	if (p.refused || p.every_host || p.scheme != "chrome-extension")
		return false;
	/* Trailing dots do not count in a host that is matched. */
	auto host = std::string_view(p.host);
	while (!host.empty() && host.back() == '.')
		host.remove_suffix(1);
	return host == extension_id;
}

std::filesystem::path
chromium_lookup(const std::filesystem::path &user_file, const std::filesystem::path &system_file,
    bool user_level_allowed)
{
	if (user_level_allowed && ::access(user_file.c_str(), F_OK) == 0)
		return user_file;
	if (!system_file.empty() && ::access(system_file.c_str(), F_OK) == 0)
		return system_file;
	return {};
}

int
chromium_check_rank(std::string_view id, const nlohmann::json &manifest)
{
	/* A missing path is refused with the manifest; a relative one only after the origin. */
	auto path = manifest.is_object() ? manifest.find("path") : manifest.end();
	bool path_given = manifest.is_object() && path != manifest.end() && path->is_string() &&
	                  !path->get<std::string>().empty();
	static const std::pair<std::string_view, int> order[] = {
	    {check_id::policy, 0},
	    {check_id::manifest_present, 10},
	    {check_id::manifest_valid_json, 20},
	    {check_id::manifest_ours, 30},
	    {check_id::manifest_name, 40},
	    {check_id::manifest_description, 41},
	    {check_id::manifest_type, 42},
	    {check_id::allowed_entries, 44},
	    {check_id::allowed_ids, 50},
	    {check_id::host_path_absolute, 60},
	    {check_id::host_executable, 70},
	    {check_id::host_ping, 100},
	};
	if (id == check_id::host_path_absolute && !path_given)
		return 43;
	for (const auto &[name, rank] : order)
		if (name == id)
			return rank;
	return 90;
}

} // namespace ravlo_bridge
