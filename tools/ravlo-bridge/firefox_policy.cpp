/* Reads Firefox's policies.json where Firefox reads it, and resolves ExtensionSettings as Firefox does. */
#include "firefox_policy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <system_error>

#include "bounded_json.h"
#include "manifest.h"
#include "policy.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

const char native_messaging[] = "nativeMessaging";

/* What a property of an ExtensionSettings entry must hold, as the policies' schema says. */
enum class shape { text, list, flag, mode_for_all, mode_for_one, area, update_url };

struct property {
	const char *name;
	shape must;
};

const property for_all[] = {
    {"installation_mode", shape::mode_for_all}, {"allowed_types", shape::list},
    {"blocked_install_message", shape::text}, {"install_sources", shape::list},
    {"restricted_domains", shape::list}, {"runtime_allowed_hosts", shape::list},
    {"runtime_blocked_hosts", shape::list}, {"temporarily_allow_weak_signatures", shape::flag},
    {"blocked_permissions", shape::list}, {"allowed_permissions", shape::list},
};

const property for_one[] = {
    {"installation_mode", shape::mode_for_one}, {"install_url", shape::text},
    {"blocked_install_message", shape::text}, {"updates_disabled", shape::flag},
    {"update_url", shape::update_url}, {"default_area", shape::area},
    {"runtime_allowed_hosts", shape::list}, {"runtime_blocked_hosts", shape::list},
    {"temporarily_allow_weak_signatures", shape::flag}, {"private_browsing", shape::flag},
    {"blocked_permissions", shape::list}, {"allowed_permissions", shape::list},
};

bool
one_of(const nlohmann::json &v, std::initializer_list<const char *> allowed)
{
	return v.is_string() && std::any_of(allowed.begin(), allowed.end(), [&](const char *a) { return v == a; });
}

/* A boolean as the validator takes it: true or false, 0 or 1, or "true" or "false" in any case, padded. */
bool
flag_like(const nlohmann::json &v)
{
	if (v.is_boolean())
		return true;
	if (v.is_number())
		return v == 0 || v == 1;
	if (!v.is_string())
		return false;
	std::string s = v.get<std::string>();
	auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
	s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
	s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
	return s == "true" || s == "false";
}

/*
 * update_url: a URL the URL parser takes, and every % followed by two hex
 * digits. A scheme before a colon stands for the parser here.
 */
bool
url_like(const nlohmann::json &v)
{
	if (!v.is_string())
		return false;
	const std::string &s = v.get_ref<const std::string &>();
	if (s.empty())
		return true;
	for (std::size_t i = 0; i < s.size(); i++)
		if (s[i] == '%' && (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
		                       !std::isxdigit(static_cast<unsigned char>(s[i + 2]))))
			return false;
	auto colon = s.find(':');
	if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(s[0])))
		return false;
	return std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
		return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
	});
}

bool
fits(const nlohmann::json &v, shape must)
{
	switch (must) {
	case shape::text:
		return v.is_string();
	case shape::list:
		/* Items of the wrong type are dropped one by one; a list that is not one fails. */
		return v.is_array();
	case shape::flag:
		return flag_like(v);
	case shape::mode_for_all:
		return one_of(v, {"allowed", "blocked"});
	case shape::mode_for_one:
		return one_of(v, {"allowed", "blocked", "force_installed", "normal_installed"});
	case shape::area:
		return one_of(v, {"navbar", "menupanel"});
	case shape::update_url:
		return url_like(v);
	}
	return false;
}

template <std::size_t n>
bool
valid_entry(const nlohmann::json &entry, const property (&schema)[n])
{
	if (!entry.is_object())
		return false;
	for (const auto &p : schema)
		if (auto it = entry.find(p.name); it != entry.end() && !fits(*it, p.must))
			return false;
	return true;
}

/* The permission names a list holds, as Firefox keeps them: strings shaped like an API permission. */
std::vector<std::string>
permissions_in(const nlohmann::json &entry, const char *key)
{
	std::vector<std::string> out;
	auto it = entry.find(key);
	if (it == entry.end() || !it->is_array())
		return out;
	for (const auto &p : *it) {
		if (!p.is_string())
			continue;
		const std::string &s = p.get_ref<const std::string &>();
		bool shaped = !s.empty() && s[0] >= 'a' && s[0] <= 'z' &&
		              std::all_of(s.begin(), s.end(),
		                  [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '_'; });
		if (shaped)
			out.push_back(s);
	}
	return out;
}

/*
 * The install folders of Firefox builds, each of which reads its own
 * distribution/policies.json: Debian's and Fedora's packages, their ESR
 * packages, and the tarball's usual place.
 */
const char *const linux_builds[] = {
    "/usr/lib/firefox", "/usr/lib/firefox-esr", "/usr/lib64/firefox", "/usr/lib64/firefox-esr", "/opt/firefox",
};

const char *const macos_builds[] = {"/Applications/Firefox.app/Contents/Resources"};

} // namespace

std::optional<std::string>
firefox_blocks_native_messaging(const nlohmann::json &document, const std::string &id)
{
	if (!document.is_object())
		return std::nullopt;
	auto policies = document.find("policies");
	if (policies == document.end() || !policies->is_object())
		return std::nullopt;
	auto found = policies->find("ExtensionSettings");
	if (found == policies->end())
		return std::nullopt;
	nlohmann::json settings = *found;
	/* Written as a JSON string (as GPO delivers it), it is parsed first; one that does not parse fails the policy. */
	if (settings.is_string()) {
		auto parsed = parse_bounded_json(settings.get_ref<const std::string &>());
		if (!parsed)
			return std::nullopt;
		settings = std::move(*parsed);
	}
	if (!settings.is_object())
		return std::nullopt;
	/* A "*" entry that breaks the schema fails the whole policy, so nothing it says holds. */
	const nlohmann::json *all = nullptr;
	if (auto it = settings.find("*"); it != settings.end()) {
		if (!valid_entry(*it, for_all))
			return std::nullopt;
		all = &*it;
	}
	/* An entry for the id that breaks the schema is dropped alone: "*" speaks for the id then. */
	const nlohmann::json *own = nullptr;
	if (auto it = settings.find(id); id != "*" && it != settings.end() && valid_entry(*it, for_one))
		own = &*it;
	const nlohmann::json *chosen = own != nullptr ? own : all;
	if (chosen == nullptr)
		return std::nullopt;
	auto blocked = permissions_in(*chosen, "blocked_permissions");
	if (own != nullptr) {
		auto allowed = permissions_in(*own, "allowed_permissions");
		std::erase_if(blocked,
		    [&](const std::string &p) { return std::find(allowed.begin(), allowed.end(), p) != allowed.end(); });
	}
	if (std::find(blocked.begin(), blocked.end(), native_messaging) == blocked.end())
		return std::nullopt;
	return "ExtensionSettings \"" + std::string(own != nullptr ? id : "*") + "\"";
}

std::vector<firefox_policy_finding>
judge_firefox_policy_text(std::string_view text, const fs::path &file, const std::vector<std::string> &ids)
{
	/* An empty file is one Firefox reads nothing from, and says nothing about. */
	if (text.empty())
		return {};
	bool too_deep = false;
	auto document = parse_bounded_json(text, json_comments::refused, &too_deep);
	if (!document && too_deep)
		return {{firefox_policy_finding::not_judged, file, "",
		    file.string() + " nests arrays or objects " + std::to_string(json_nesting_refused) +
		        " deep, deeper than the doctor reads"}};
	if (!document)
		return {{firefox_policy_finding::ignored, file, "",
		    file.string() + " is not JSON, so Firefox applies none of its policies"}};
	auto policies = document->is_object() ? document->find("policies") : document->end();
	if (!document->is_object() || policies == document->end() || !policies->is_object())
		return {{firefox_policy_finding::ignored, file, "",
		    file.string() + " holds no \"policies\" object, so Firefox applies none of it"}};
	std::vector<firefox_policy_finding> findings;
	for (const auto &id : ids)
		if (auto by = firefox_blocks_native_messaging(*document, id))
			findings.push_back({firefox_policy_finding::blocks, file, id,
			    *by + " in " + file.string() + " blocks the nativeMessaging permission that " + id +
			        " asks for, so Firefox turns the add-on off"});
	return findings;
}

std::vector<std::vector<fs::path>>
firefox_policy_files(platform layout, const locations &where)
{
	std::vector<std::vector<fs::path>> builds;
	if (layout == platform::macos) {
		for (const char *b : macos_builds)
			builds.push_back({below_root(fs::path(b) / "distribution/policies.json", where)});
		return builds;
	}
	auto system = below_root("/etc/firefox/policies/policies.json", where);
	for (const char *b : linux_builds)
		builds.push_back({system, below_root(fs::path(b) / "distribution/policies.json", where)});
	return builds;
}

std::vector<firefox_policy_finding>
firefox_policies_against(platform layout, const locations &where, const std::vector<std::string> &ids)
{
	std::vector<fs::path> read;
	std::vector<firefox_policy_finding> findings;
	for (const auto &tried : firefox_policy_files(layout, where)) {
		/* The first that exists, following links, is the only one read, even when it cannot be. */
		auto first = std::find_if(tried.begin(), tried.end(), [](const fs::path &f) {
			std::error_code ec;
			return fs::exists(f, ec);
		});
		if (first == tried.end() || std::find(read.begin(), read.end(), *first) != read.end())
			continue;
		read.push_back(*first);
		errno = 0;
		auto text = read_bytes(*first, firefox_policy_size_limit);
		if (!text && errno == EFBIG) {
			findings.push_back({firefox_policy_finding::not_judged, *first, "",
			    first->string() + " is larger than the " + std::to_string(firefox_policy_size_limit >> 20) +
			        " MiB the doctor reads"});
			continue;
		}
		if (!text) {
			findings.push_back({firefox_policy_finding::ignored, *first, "",
			    "cannot read " + first->string() + " (" + std::generic_category().message(errno) +
			        "), so Firefox run by this user applies none of its policies"});
			continue;
		}
		auto judged = judge_firefox_policy_text(*text, *first, ids);
		findings.insert(findings.end(), judged.begin(), judged.end());
	}
	return findings;
}

} // namespace ravlo_bridge
