/* Reads administrators' native-messaging policies where each browser reads them. */
#include "policy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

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


/*
 * The files of a policies/managed folder in the order the browser reads
 * them: every file, hidden ones too, in byte order of their names. Only the
 * folder's first policy_folder_entries entries are looked at, and no file
 * over policy_file_size_limit is read; trouble says so. A file this user
 * cannot read is passed over, as the browser, run by the same user, passes
 * over it; trouble says that too.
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
		if (it->is_regular_file(ec))
			files.push_back(it->path());
	}
	std::sort(files.begin(), files.end(),
	    [](const fs::path &a, const fs::path &b) { return a.native() < b.native(); });
	for (const auto &f : files) {
		errno = 0;
		auto text = read_bytes(f, policy_file_size_limit);
		if (!text && errno == EFBIG)
			trouble.push_back({policy_finding::too_large, "", f,
			    f.string() + " is larger than the " + std::to_string(policy_file_size_limit >> 20) +
			        " MiB the doctor reads, so it cannot say what the browser makes of it"});
		else if (!text)
			trouble.push_back({policy_finding::partly_read, "", f,
			    "cannot read " + f.string() + " (" + std::generic_category().message(errno) +
			        "), so neither can the browser run by this user"});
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
	if (const passwd *pw = ::getpwuid(::geteuid()); pw != nullptr)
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

/* The policies judge_policies reads: every other key of a file is parsed and dropped. */
const char *const judged_policies[] = {"NativeMessagingBlocklist", "NativeMessagingAllowlist", "NativeMessagingUserLevelHosts"};

bool
lists(const nlohmann::json *value, const std::string &name)
{
	return value != nullptr && value->is_array() && std::find(value->begin(), value->end(), name) != value->end();
}

/*
 * Trailing commas, as the browser forgives them in policy files: a comma
 * that follows a value and comes before a closing bracket or brace, with
 * only blanks and comments between, becomes a blank. Nothing in a string
 * or a comment is touched, and a comma that follows no value stays, for
 * the parser to refuse as the browser does.
 */
std::string
without_trailing_commas(std::string_view text)
{
	std::string out(text);
	std::size_t pending = std::string::npos;   /* a comma that may yet be trailing */
	char last = '\0';                          /* the last character that was not blank or comment */
	std::size_t i = 0;
	while (i < out.size()) {
		char c = out[i];
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			i++;
		} else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
			i = out.find('\n', i);
		} else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
			auto close = out.find("*/", i + 2);
			i = close == std::string::npos ? close : close + 2;
		} else if (c == '"') {
			pending = std::string::npos;
			last = c;
			for (i++; i < out.size() && out[i] != '"'; i++)
				if (out[i] == '\\')
					i++;
			i++;
		} else {
			if ((c == ']' || c == '}') && pending != std::string::npos)
				out[pending] = ' ';
			pending = c == ',' && last != '\0' && last != ',' && last != '[' && last != '{' && last != ':'
			              ? i
			              : std::string::npos;
			last = c;
			i++;
		}
	}
	return out;
}

} // namespace

fs::path
below_root(const fs::path &p, const locations &where)
{
	fs::path root = where.system_root;
	if (root.empty())
		if (const char *r = std::getenv("RAVLO_POLICY_ROOT"); r != nullptr && *r == '/')
			root = r;
	return root.empty() ? p : root / p.relative_path();
}

std::string
plutil_path()
{
	const char *p = std::getenv("RAVLO_PLUTIL");
	return p != nullptr && *p != '\0' ? p : "/usr/bin/plutil";
}

std::optional<nlohmann::json>
parse_policy_text(std::string_view text)
{
	/*
	 * The whole text is parsed, so a file the browser refuses is refused
	 * here too, but only the policies judged are kept: a long URLBlocklist
	 * costs the doctor no memory beyond its text. Nesting is bounded as
	 * parse_bounded_json bounds it, and the values kept are the same.
	 */
	bool deep = false;
	auto keep = [&deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json &parsed) {
		using ev = nlohmann::json::parse_event_t;
		if ((event == ev::object_start || event == ev::array_start) &&
		    static_cast<std::size_t>(depth) + 1 >= json_nesting_refused) {
			deep = true;
			return false;
		}
		if (event == ev::key && depth == 1)
			return std::find(std::begin(judged_policies), std::end(judged_policies), parsed) != std::end(judged_policies);
		return true;
	};
	auto forgiven = without_trailing_commas(text);
	auto values = nlohmann::json::parse(forgiven.begin(), forgiven.end(), keep, false, true);
	if (deep || values.is_discarded() || !values.is_object())
		return std::nullopt;
	return values;
}

std::vector<policy_finding>
judge_policies(const std::vector<policy_file> &files, const std::string &host)
{
	/*
	 * The browser merges the files into one set of policies: each key takes
	 * its value from the last file, in reading order, that sets it, whatever
	 * that value is. A value of the wrong type then counts as not set.
	 */
	struct setting {
		const policy_file *file = nullptr;
		const nlohmann::json *value = nullptr;
	};
	setting blocklist, allowlist, user_level;
	for (const auto &f : files) {
		for (auto [key, into] : {std::pair{"NativeMessagingBlocklist", &blocklist},
		         std::pair{"NativeMessagingAllowlist", &allowlist},
		         std::pair{"NativeMessagingUserLevelHosts", &user_level}})
			if (auto it = f.values.find(key); it != f.values.end())
				*into = {&f, &*it};
	}
	/* A block first: while it holds, no registration helps. */
	std::vector<policy_finding> findings;
	/* A block, by name or by "*", is lifted by the allowlist naming the host. */
	if ((lists(blocklist.value, host) || lists(blocklist.value, "*")) && !lists(allowlist.value, host))
		findings.push_back({policy_finding::blocked, "NativeMessagingBlocklist", blocklist.file->file, ""});
	if (user_level.value != nullptr && user_level.value->is_boolean() && !user_level.value->get<bool>())
		findings.push_back(
		    {policy_finding::user_level_ignored, "NativeMessagingUserLevelHosts", user_level.file->file, ""});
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
