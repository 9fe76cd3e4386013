/* Reads administrators' native-messaging policies where each browser reads them. */
#include "policy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

#include "bounded_json.h"
#include "host_process.h"
#include "manifest.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

struct policy_home {
	const char *prefix;       /* of the --browser keys it governs */
	const char *linux_folder;
	const char *macos_domain;
};

/*
 * Where each maker's browsers read mandatory policies on Linux, and their
 * preference domains on macOS. Sources:
 *   Chrome, Chromium: gist.github.com/KenVanHoeylandt/aefa60cdb35d28594b8dfe3193edc28c
 *     ("Chromium: /etc/chromium/policies/managed/, Google Chrome: /etc/opt/chrome/policies/managed")
 *   Edge: TommyTran732/Microsoft-Edge-Policies, Linux install steps
 *     ("sudo mkdir -p /etc/opt/edge/policies/managed/")
 *   Brave: gist.github.com/s3rgeym/e4776feebda486d3aeee779338ee0936, after
 *     support.brave.app's Group Policy article ("/etc/brave/policies/managed/")
 */
const policy_home homes[] = {
    {"chrome", "/etc/opt/chrome/policies/managed", "com.google.Chrome"},
    {"chromium", "/etc/chromium/policies/managed", "org.chromium.Chromium"},
    {"edge", "/etc/opt/edge/policies/managed", "com.microsoft.Edge"},
    {"brave", "/etc/brave/policies/managed", "com.brave.Browser"},
};

const policy_home *
home_of(const std::string &key)
{
	for (const auto &h : homes)
		if (key.rfind(h.prefix, 0) == 0)
			return &h;
	return nullptr;
}

fs::path
below_root(const fs::path &p, const locations &where)
{
	fs::path root = where.system_root;
	if (root.empty())
		if (const char *r = std::getenv("RAVLO_POLICY_ROOT"); r != nullptr && *r == '/')
			root = r;
	return root.empty() ? p : root / p.relative_path();
}

/*
 * The files of a policies/managed folder in the order the browser reads
 * them. Only the folder's first policy_folder_entries entries are looked
 * at, and no file over policy_file_size_limit is read; trouble says so.
 */
void
linux_policies(const fs::path &folder, std::vector<policy_file> &out, std::vector<policy_finding> &trouble)
{
	std::vector<fs::path> files;
	std::size_t looked = 0;
	std::error_code ec;
	for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
		if (looked++ == policy_folder_entries) {
			trouble.push_back({policy_finding::partly_read, "", folder,
			    "read only the first " + std::to_string(policy_folder_entries) + " entries of " + folder.string() +
			        ", which holds more"});
			break;
		}
		if (it->path().filename().string().front() != '.' && it->is_regular_file(ec))
			files.push_back(it->path());
	}
	std::sort(files.begin(), files.end());
	for (const auto &f : files) {
		errno = 0;
		auto text = read_bytes(f, policy_file_size_limit);
		if (!text && errno == EFBIG)
			trouble.push_back({policy_finding::partly_read, "", f,
			    "did not read " + f.string() + ", larger than " + std::to_string(policy_file_size_limit >> 10) +
			        " KiB"});
		if (!text)
			continue;
		if (auto values = parse_policy_text(*text))
			out.push_back({f, std::move(*values)});
	}
}

void
macos_policies(const char *domain, const locations &where, std::chrono::milliseconds timeout,
    std::vector<policy_file> &out, std::vector<policy_finding> &trouble)
{
	std::vector<fs::path> candidates{below_root("/Library/Managed Preferences", where) / (std::string(domain) + ".plist")};
	if (const passwd *pw = ::getpwuid(::getuid()); pw != nullptr)
		candidates.push_back(below_root("/Library/Managed Preferences", where) / pw->pw_name /
		                     (std::string(domain) + ".plist"));
	for (const auto &f : candidates) {
		std::error_code ec;
		if (!fs::is_regular_file(f, ec))
			continue;
		host_invocation how;
		how.program = plutil_path();
		how.args = {"-convert", "json", "-o", "-", f.string()};
		how.timeout = timeout;
		auto r = run_host(how);
		if (!r.started || r.timed_out || r.exit_status != 0) {
			trouble.push_back({policy_finding::unreadable, "", f,
			    how.program.string() + (!r.started ? " could not be started: " + r.start_error
			                            : r.timed_out ? " did not answer in time"
			                                          : " exited with status " + std::to_string(r.exit_status))});
			continue;
		}
		/* Text, never a frame: a reply frame here would be the whole output re-framed. */
		if (auto values = parse_policy_text(r.reply ? frame(*r.reply) : r.stray_output))
			out.push_back({f, std::move(*values)});
	}
}

bool
lists(const nlohmann::json &values, const char *policy, const std::string &name)
{
	auto it = values.find(policy);
	return it != values.end() && it->is_array() && std::find(it->begin(), it->end(), name) != it->end();
}

} // namespace

std::string
plutil_path()
{
	const char *p = std::getenv("RAVLO_PLUTIL");
	return p != nullptr && *p != '\0' ? p : "/usr/bin/plutil";
}

std::optional<nlohmann::json>
parse_policy_text(std::string_view text)
{
	auto values = parse_bounded_json(text);
	if (!values || !values->is_object())
		return std::nullopt;
	return values;
}

std::vector<policy_finding>
judge_policies(const std::vector<policy_file> &files, const std::string &host)
{
	std::vector<policy_finding> findings;
	/* The browser's own order: the allowlist lifts a "*" block, a block by name stays. */
	const policy_file *wildcard = nullptr, *by_name = nullptr, *allowed = nullptr;
	for (const auto &f : files) {
		if (lists(f.values, "NativeMessagingBlocklist", "*") && wildcard == nullptr)
			wildcard = &f;
		if (lists(f.values, "NativeMessagingBlocklist", host) && by_name == nullptr)
			by_name = &f;
		if (lists(f.values, "NativeMessagingAllowlist", host) && allowed == nullptr)
			allowed = &f;
		auto user_level = f.values.find("NativeMessagingUserLevelHosts");
		if (user_level != f.values.end() && user_level->is_boolean() && !user_level->get<bool>())
			findings.push_back({policy_finding::user_level_ignored, "NativeMessagingUserLevelHosts", f.file, ""});
	}
	if (by_name != nullptr && allowed == nullptr)
		findings.push_back({policy_finding::blocked, "NativeMessagingBlocklist", by_name->file, ""});
	else if (wildcard != nullptr && allowed == nullptr)
		findings.push_back({policy_finding::blocked, "NativeMessagingBlocklist", wildcard->file, ""});
	return findings;
}

std::vector<policy_finding>
policy_reader::against(const browser &b, platform layout, const locations &where, const std::string &host,
    std::chrono::milliseconds timeout)
{
	const policy_home *h = home_of(b.key);
	if (h == nullptr)
		return {};
	const bool mac = layout == platform::macos;
	const fs::path where_read = mac ? below_root("/Library/Managed Preferences", where) / h->macos_domain
	                                : below_root(h->linux_folder, where);
	auto [it, fresh] = read_.try_emplace(where_read.string());
	read_once &once = it->second;
	if (fresh) {
		if (mac)
			macos_policies(h->macos_domain, where, timeout, once.files, once.trouble);
		else
			linux_policies(where_read, once.files, once.trouble);
	}
	auto findings = once.trouble;
	auto judged = judge_policies(once.files, host);
	findings.insert(findings.end(), judged.begin(), judged.end());
	return findings;
}

} // namespace ravlo_bridge
