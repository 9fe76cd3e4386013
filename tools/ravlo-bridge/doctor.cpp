/*
 * doctor: checks every registration the way its browser would use it, and
 * says how to fix what is wrong. It gathers findings into a report (see
 * doctor_report.h): each failure carries the browser's own words, so that
 * users can match their symptom, and a fix made of commands that mend it
 * when run as given, never the step that has just failed. The text report
 * prints each section as soon as it is known; a hung host is waited for
 * once, however many browsers share it.
 *
 * One deadline bounds the whole run: every host is started at once, at the
 * start, and every child (hosts, plutil, pluginkit) must end by the same
 * time, so a status panel has its answer within --timeout and a moment,
 * however many hosts hang.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <ostream>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "advice.h"
#include "browser_words.h"
#include "bundle.h"
#include "commands.h"
#include "doctor_report.h"
#include "fix_plan.h"
#include "host_identity.h"
#include "host_process.h"
#include "host_reply.h"
#include "manifest_check.h"
#include "policy.h"
#include "presence_record.h"
#include "ravlo_app.h"
#include "safari.h"
#include "visible_text.h"

#ifndef RAVLO_BRIDGE_VERSION
#error "RAVLO_BRIDGE_VERSION must name the host's version"
#endif

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

const std::string expected_ping =
    R"({"ok":true,"app":")" RAVLO_APP_NAME R"(","bridge":")" RAVLO_BRIDGE_VERSION R"("})";

const char move_to_applications[] =
    "Move Ravlo to /Applications (drag it out of the disk image or Downloads), open it once from "
    "there, and it registers its host again";

/* How one host answered the ping: run once, judged per browser family. */
struct ping_outcome {
	host_outcome out;
	bool ok = false;
	std::string detail;
};

/* Everything one doctor run shares between sections. */
struct run {
	const settings &s;
	locations where;
	std::chrono::milliseconds timeout;
	std::optional<fs::path> bundle;
	fix_planner plan;                    /* every command a fix holds */
	std::map<fs::path, ping_outcome> pings;
	policy_reader policies;              /* each policy folder read once */
	std::map<fs::path, std::future<host_outcome>> started;   /* pings under way, by host */
};

/* System-wide writes need root, unless the staging tree is ours to write. */
bool
needs_sudo(const run &r, const fs::path &target)
{
	return r.plan.needs_sudo(target);
}

/* install with the options of this doctor run; --force only for the browsers it is meant for. */
command_line
install_command(const run &r, const std::vector<std::string> &browsers = {}, bool force = false,
    bool system_wide = false)
{
	return r.plan.install(browsers, force, system_wide);
}

/* The host that install points manifests at, as it lies on disk. */
fs::path
chosen_on_disk(const run &r)
{
	auto host = chosen_host(r.s, r.where);
	return r.s.system_wide ? with_root(host, r.where) : host;
}

bool
runnable(const fs::path &p)
{
	std::error_code ec;
	return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

/* The first folder on the way to path that this user cannot search; empty when none. */
fs::path
unsearchable_folder_of(const fs::path &path)
{
	if (::geteuid() == 0)
		return {};
	fs::path walked;
	for (const auto &part : path.parent_path()) {
		walked /= part;
		if (::access(walked.c_str(), X_OK) != 0)
			return errno == EACCES ? walked : fs::path();
	}
	return {};
}

/*
 * Steps that give install a working host to point at: install refuses a
 * host that cannot run. broken is a host already known not to work.
 */
std::vector<command_line>
host_steps(const run &r, const fs::path &broken = {})
{
	auto host = chosen_on_disk(r);
	std::error_code ec;
	bool is_broken = !broken.empty() && fs::equivalent(host, broken, ec);
	if (runnable(host) && !is_broken)
		return {};
	auto steps = r.plan.clear_way(host.parent_path());
	/* install-host writes in the nearest folder that is there: it must be the user's to write and search. */
	auto existing = host.parent_path();
	while (!existing.empty() && !fs::is_directory(existing, ec) && existing != existing.parent_path())
		existing = existing.parent_path();
	if (steps.empty() && !r.s.system_wide && ::geteuid() != 0 && ::access(existing.c_str(), W_OK | X_OK) != 0) {
		auto mine = r.plan.writable(existing, true);
		steps.insert(steps.end(), mine.begin(), mine.end());
	}
	if (fs::exists(fs::symlink_status(host, ec)))
		steps.push_back(r.plan.move_aside(host, ".broken"));
	steps.push_back(r.plan.install_host(needs_sudo(r, host)));
	return steps;
}

/*
 * Everything it takes to put our manifest at file: what stands in the way
 * of its folder first, then install (with --force where a manifest that is
 * not ours must go, keeping it as a backup).
 */
std::vector<command_line>
registration_steps(const run &r, const fs::path &file, const std::vector<std::string> &browsers,
    const fs::path &broken_host = {})
{
	std::error_code ec;
	auto folder = file.parent_path();
	auto steps = r.plan.clear_way(folder);
	/* The folder that install writes into first: the nearest that exists as a folder. */
	auto existing = folder;
	while (!existing.empty() && !fs::is_directory(existing, ec) && existing != existing.parent_path())
		existing = existing.parent_path();
	if (!r.s.system_wide && ::geteuid() != 0 && ::access(existing.c_str(), W_OK | X_OK) != 0) {
		auto mine = r.plan.writable(existing, true);
		steps.insert(steps.end(), mine.begin(), mine.end());
	}
	/* A folder both need made writable is made so once. */
	for (auto &step : host_steps(r, broken_host))
		if (std::find(steps.begin(), steps.end(), step) == steps.end())
			steps.push_back(std::move(step));

	/* What install calls ours (comments forgiven, as it reads them) it rewrites without --force. */
	bool force = fs::exists(fs::symlink_status(file, ec)) && !load_manifest(file).ours();
	steps.push_back(install_command(r, browsers, force));
	return steps;
}

problem
trouble(std::string code, family kind, failure f, std::string advice, std::vector<command_line> fix,
    const std::string &stray = {})
{
	return {std::move(code), browser_says(kind, f, stray), std::move(advice), std::move(fix)};
}

problem
person(std::string code, std::optional<std::string> says, std::string advice)
{
	return {std::move(code), std::move(says), std::move(advice), {}};
}

check
passed(std::string id, std::string label)
{
	return {std::move(id), std::move(label), mark::ok, "", std::nullopt};
}

check
failed(std::string id, std::string label, std::string detail, problem p)
{
	return {std::move(id), std::move(label), mark::fail, std::move(detail), std::move(p)};
}

check
skipped(std::string id, std::string label)
{
	return {std::move(id), std::move(label), mark::skip, "", std::nullopt};
}

/* How a browser of kind would start the host of manifest: as the user whose browser it is. */
host_invocation
ping_invocation(const run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	host_invocation how;
	how.program = host;
	if (kind == family::firefox)
		how.args = {manifest.string(), firefox_ids(r.s.who).front()};
	else
		how.args = {origin_of(chromium_ids(r.s.who).front())};
	how.cwd = host.parent_path();
	how.env = std::vector<std::string>{"HOME=" + r.where.home.string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
	how.message = R"({"action":"ping"})";
	how.timeout = r.timeout;
	how.reading = host_invocation::one_frame;
	/* System-wide, root checks root's own hosts, as before. */
	if (!r.s.system_wide)
		how.as = per_user_identity(r.where.home, manifest);
	return how;
}

/* Whose identity the host of manifest was to run under, for words. */
std::string
out_user(const run &r, const fs::path &manifest)
{
	auto who = per_user_identity(r.where.home, manifest);
	return who ? who->name : "its owner";
}

/* Starts the ping of host now, on a thread of its own, unless it is under way or done. */
void
start_ping(run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	if (r.pings.count(host) != 0 || r.started.count(host) != 0)
		return;
	r.started.emplace(host, std::async(std::launch::async, run_host, ping_invocation(r, kind, manifest, host)));
}

const ping_outcome &
ping(run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	if (auto seen = r.pings.find(host); seen != r.pings.end())
		return seen->second;
	ping_outcome p;
	if (auto going = r.started.find(host); going != r.started.end()) {
		p.out = going->second.get();
		r.started.erase(going);
	} else {
		p.out = run_host(ping_invocation(r, kind, manifest, host));
	}
	const auto &out = p.out;
	/* A browser takes the first whole frame and is done: what the host does after is a note. */
	auto ending = [&]() -> std::string {
		if (out.signal != 0)
			return "ended by signal " + std::to_string(out.signal);
		if (out.exit_status > 0)
			return "exited with status " + std::to_string(out.exit_status) +
			       (is_our_host(host) ? " (" + status_meaning(out.exit_status) + ")" : "");
		return {};
	};
	if (!out.started)
		p.detail = "it could not be started: " + out.start_error;
	else if (out.oversize)
		p.detail = "its output announces a reply of " + std::to_string(out.announced) + " bytes, over the " +
		           std::to_string(browser_message_limit) + " that browsers accept; it was stopped at that header";
	else if (out.timed_out)
		p.detail = "no reply within " + std::to_string(r.timeout.count() / 1000) + " s; it was stopped";
	else if (out.reply && *out.reply != expected_ping)
		p.detail = "it replied " + quoted_reply(*out.reply) + ", expected " + expected_ping;
	else if (!out.reply && !out.stray_output.empty())
		p.detail = "its output was not one reply frame (" + std::to_string(out.stray_output.size()) + " bytes)";
	else if (out.reply) {
		p.ok = true;
		if (auto then = ending(); !then.empty())
			p.detail = "it replied, then " + then + "; a browser has its reply by then";
	} else if (auto then = ending(); !then.empty())
		p.detail = "it " + then + " without replying";
	else
		p.detail = "it exited without replying";
	return r.pings.emplace(host, std::move(p)).first->second;
}

check
ping_check(run &r, family kind, const fs::path &manifest, const fs::path &host, const std::vector<std::string> &browsers)
{
	const char *label = "host answers \"ping\"";
	const auto &p = ping(r, kind, manifest, host);
	if (p.ok) {
		auto c = passed("host-ping", label);
		c.detail = p.detail;
		return c;
	}
	/* What the browser shows depends on what went wrong, not on the browser alone. */
	const auto &out = p.out;
	std::string code;
	std::optional<failure> f;
	if (out.identity_refused)
		return failed("host-ping", label, p.detail,
		    person("host-not-run-as-owner", std::nullopt,
		        "Root does not run another user's program with its own rights, so it was not run; run the "
		        "doctor as " + out_user(r, manifest) + " to check it"));
	if (!out.started) {
		code = "host-start-failed";
		f = failure::host_not_executable;
	} else if (out.oversize) {
		/* Mostly text where a frame should be (a debug print): its first bytes read as a huge length. */
		code = "host-stray-output";
		f = failure::stray_output;
	} else if (out.timed_out) {
		code = "host-hangs";
	} else if (out.reply) {
		code = "host-wrong-reply";
	} else if (!out.stray_output.empty()) {
		code = "host-stray-output";
		f = failure::stray_output;
	} else {
		code = "host-crashes";
		f = failure::host_crashes;
	}
	problem t{code, f ? browser_says(kind, *f, out.stray_output) : std::nullopt,
	    "Put a working host in place and register it (then try it by hand: " + tool_command() +
	        " send '{\"action\":\"ping\"}')",
	    {}};
	auto steps = host_steps(r, host);
	auto install = install_command(r, browsers);
	steps.push_back(install);
	t.fix = steps;
	return failed("host-ping", label, p.detail, std::move(t));
}

/* Modes that let every user's browser read what a system-wide install wrote. */
std::optional<check>
system_modes_check(const run &r, family kind, const fs::path &file, const fs::path &host)
{
	std::vector<std::pair<fs::path, mode_t>> wrong;   /* path, the mode it needs */
	auto stop = r.where.system_root.empty() ? fs::path("/") : r.where.system_root;
	auto need = [&](const fs::path &p, mode_t bits, mode_t fixed) {
		struct stat st {};
		if (::stat(p.c_str(), &st) == 0 && (st.st_mode & bits) != bits)
			wrong.emplace_back(p, fixed);
	};
	auto folders = [&](fs::path p) {
		for (p = p.parent_path(); !p.empty() && p != stop && p != p.parent_path(); p = p.parent_path())
			need(p, S_IXOTH, 0755);
	};
	need(file, S_IROTH, 0644);
	folders(file);
	if (!host.empty()) {
		need(host, S_IROTH | S_IXOTH, 0755);
		folders(host);
	}
	if (wrong.empty())
		return passed("readable-by-all", "every user can read the manifest and run the host");
	std::vector<command_line> fix;
	std::vector<std::string> names;
	for (const auto &[p, m] : wrong) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(m));
		fix.push_back(r.plan.chmod(mode, p, needs_sudo(r, p) || (::geteuid() != 0 && ::access(p.c_str(), W_OK) != 0)));
		names.push_back(p.string());
	}
	bool host_side = !host.empty() && std::any_of(wrong.begin(), wrong.end(), [&](const auto &w) {
		return w.first == host || (w.first != file && w.first != file.parent_path() &&
		                           host.string().rfind(w.first.string() + "/", 0) == 0 &&
		                           file.string().rfind(w.first.string() + "/", 0) != 0);
	});
	return failed("readable-by-all", "every user can read the manifest and run the host",
	    "other users cannot " + std::string(host_side ? "reach the host: " : "read: ") + joined(names),
	    trouble("system-modes", kind, host_side ? failure::host_not_executable : failure::no_manifest,
	        "Let every user read and enter them", fix));
}

/* Per user, everything must stay the user's own: a sudo install leaves root's files behind. */
std::optional<check>
owner_check(const run &r, const fs::path &file, const fs::path &host)
{
	struct stat home {};
	if (::stat(r.where.home.c_str(), &home) != 0)
		return std::nullopt;
	std::vector<fs::path> mine{file.parent_path(), file};
	/* A host kept in the home folder is updated in place by install-host: it must be the user's too. */
	auto rel = host.lexically_relative(r.where.home);
	if (host.is_absolute() && !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".")
		mine.insert(mine.end(), {host.parent_path(), host});
	std::vector<fs::path> wrong;   /* the topmost of each tree: chown -R takes what is below */
	std::vector<std::string> names;
	uid_t other = home.st_uid;
	for (const auto &p : mine) {
		struct stat st {};
		if (::lstat(p.c_str(), &st) != 0 || st.st_uid == home.st_uid)
			continue;
		if (std::any_of(wrong.begin(), wrong.end(), [&](const fs::path &w) { return p.parent_path() == w; }))
			continue;
		wrong.push_back(p);
		names.push_back(p.string());
		other = st.st_uid;
	}
	const char *label = "files belong to the user";
	if (wrong.empty())
		return passed("owner", label);
	auto owner = user_name(home.st_uid);
	std::vector<command_line> fix;
	for (const auto &w : wrong)
		fix.push_back(r.plan.give_back(owner, w, true, ::geteuid() != 0));
	return failed("owner", label,
	    joined(names) + " belong" + (wrong.size() == 1 ? "s" : "") + " to " + user_name(other) +
	        " (a sudo install?), so the next update fails",
	    problem{"owned-by-another-user", std::nullopt, "Give them back to " + owner, fix});
}

std::optional<check>
policy_check(run &r, const registration &reg, const std::vector<std::string> &browsers)
{
	if (reg.kind != family::chromium || reg.reader == nullptr || reg.reader->key.empty())
		return std::nullopt;
	auto findings = r.policies.against(*reg.reader, r.s.layout, r.where, host_name, r.timeout);
	const char *label = "no administrator's policy turns the host away";
	/* What the bounds left unread is said whatever the verdict. */
	std::string unread;
	for (const auto &f : findings)
		if (f.what == policy_finding::partly_read)
			unread += (unread.empty() ? "" : "; ") + f.why;
	auto failed_noting = [&unread](std::string id, std::string l, std::string detail, problem p) {
		return failed(std::move(id), std::move(l), unread.empty() ? detail : detail + "; " + unread,
		    std::move(p));
	};
	for (const auto &f : findings) {
		if (f.what == policy_finding::unreadable)
			return failed_noting("policy", label, "cannot read " + f.file.string() + ": " + f.why,
			    person("policy-unreadable", std::nullopt, "Check the managed preferences by hand: plutil -p " +
			                                                  shell_quote(f.file.string())));
		if (f.what == policy_finding::blocked)
			return failed_noting("policy", label, f.policy + " in " + f.file.string() + " blocks " + host_name,
			    trouble("policy-blocked", family::chromium, failure::policy_blocked,
			        "Only an administrator can lift it: ask yours to add " + std::string(host_name) +
			            " to NativeMessagingAllowlist",
			        {}));
		if (f.what == policy_finding::user_level_ignored && !r.s.system_wide) {
			std::vector<command_line> fix{install_command(r, browsers, false, true)};
			return failed_noting("policy", label,
			    f.policy + " is false in " + f.file.string() + ", so this browser ignores per-user hosts",
			    trouble("policy-user-level-hosts", family::chromium, failure::user_level_ignored,
			        "Register the host for all users instead (or ask your administrator)", fix));
		}
	}
	auto ok = passed("policy", label);
	ok.detail = unread;
	return ok;
}

std::vector<std::string>
missing_from(const nlohmann::json &list, const std::vector<std::string> &wanted)
{
	std::vector<std::string> missing;
	for (const auto &w : wanted) {
		bool found = false;
		if (list.is_array())
			for (const auto &item : list)
				found = found || (item.is_string() && item.get<std::string>() == w);
		if (!found)
			missing.push_back(w);
	}
	return missing;
}

/* Who the manifest must let in: what the user names now, else what our own install chose. */
check
audience_check(const run &r, family kind, const nlohmann::json &m, const fs::path &file,
    const std::vector<std::string> &browsers)
{
	const settings &s = r.s;
	auto fix = registration_steps(r, file, browsers);
	const char *key = kind == family::firefox ? "allowed_extensions" : "allowed_origins";
	if (!m.value(key, nlohmann::json()).is_array())
		return skipped("allowed-ids", kind == family::firefox ? "allowed extensions" : "allowed origins");
	if (kind == family::firefox) {
		/* An earlier install --firefox-extension-id chose these add-ons on purpose; a plain
		 * install keeps them, so the doctor does not call them wrong. */
		auto listed = m.value("allowed_extensions", nlohmann::json());
		std::vector<std::string> chosen;
		if (s.who.firefox_extension_ids.empty() && is_ours(m) && listed.is_array())
			for (const auto &a : listed)
				if (a.is_string() && is_firefox_extension_id(a.get<std::string>()))
					chosen.push_back(a.get<std::string>());
		if (!chosen.empty())
			return passed("allowed-ids", "allowed extensions: " + joined(chosen) +
			                                 (std::find(chosen.begin(), chosen.end(), default_firefox_extension_id) ==
			                                         chosen.end()
			                                     ? " (chosen by an earlier install)"
			                                     : ""));
		auto missing = missing_from(listed, firefox_ids(s.who));
		std::string label = "allowed extensions include " + joined(firefox_ids(s.who));
		if (missing.empty())
			return passed("allowed-ids", label);
		return failed("allowed-ids", label, "missing: " + joined(missing),
		    trouble("id-not-allowed", kind, failure::id_not_allowed,
		        "Allow the add-on" + std::string(s.who.firefox_extension_ids.empty()
		                                             ? " (add --firefox-extension-id ID for another add-on id)"
		                                             : ""),
		        fix));
	}
	std::vector<std::string> origins;
	for (const auto &id : chromium_ids(s.who))
		origins.push_back(origin_of(id));
	auto missing = missing_from(m.value("allowed_origins", nlohmann::json()), origins);
	std::string label = "allowed origins include the companion" +
	                    std::string(s.who.extension_ids.empty() ? "" : " and " + joined(s.who.extension_ids));
	if (missing.empty())
		return passed("allowed-ids", label);
	return failed("allowed-ids", label, "missing: " + joined(missing),
	    trouble("id-not-allowed", kind, failure::id_not_allowed,
	        "Allow the extension" +
	            std::string(s.who.extension_ids.empty() ? " (add --extension-id ID for a development build's id)" : ""),
	        fix));
}

section
check_manifest(run &r, const registration &reg, const std::string &title, const std::vector<std::string> &browsers)
{
	const settings &s = r.s;
	const family kind = reg.kind;
	const fs::path &file = reg.file;
	section sec{browsers.empty() ? "user-data-dir" : browsers.front(), title, file.string(), true, browsers, {}};
	auto &checks = sec.checks;
	const char *ids_label = kind == family::firefox ? "allowed extensions" : "allowed origins";
	auto skip_rest = [&](std::vector<std::pair<const char *, const char *>> rest) {
		for (const auto &[id, label] : rest)
			checks.push_back(skipped(id, label));
	};
	auto fix = [&](const fs::path &broken_host = {}) { return registration_steps(r, file, browsers, broken_host); };
	const std::vector<std::pair<const char *, const char *>> after_json{{"manifest-name", "name matches the file name"},
	    {"manifest-type", "type is stdio"}, {"host-path-absolute", "host path is absolute"},
	    {"host-executable", "host present and executable"}, {"allowed-entries", "every allowed entry well-formed"},
	    {"allowed-ids", ids_label}, {"host-ping", "host answers \"ping\""}};

	auto m = read_as_browser(file, kind);
	std::error_code ec;
	auto folder = file.parent_path();
	std::string absent_why = m.what == manifest_reading::not_a_file      ? "something that is not a file stands here"
	                         : m.what == manifest_reading::dangling_link ? "a link to nothing stands here"
	                         : !what_blocks(folder).empty() ? what_blocks(folder)
	                                                        : "no file here";
	if (m.what == manifest_reading::missing || m.what == manifest_reading::not_a_file ||
	    m.what == manifest_reading::dangling_link) {
		checks.push_back(failed("manifest-present", "manifest present", absent_why,
		    trouble(m.what == manifest_reading::missing ? "manifest-missing" : "manifest-not-a-file", kind,
		        failure::no_manifest, "Register the host", fix())));
		checks.push_back(skipped("manifest-valid-json", "valid JSON"));
		skip_rest(after_json);
		return sec;
	}
	checks.push_back(passed("manifest-present", "manifest present"));
	if (m.what != manifest_reading::ok) {
		std::string detail = m.what == manifest_reading::unreadable ? "cannot read it: " + m.why
		                     : m.what == manifest_reading::too_large
		                         ? "larger than " + std::to_string(manifest_size_limit / 1024) + " KiB; ours are far smaller"
		                     : m.what == manifest_reading::not_object ? "the file is not a JSON object"
		                     : m.too_deep ? "the file nests arrays or objects 200 deep, which Chromium's JSON reader refuses"
		                                  : "the file is not JSON";
		auto code = m.what == manifest_reading::unreadable  ? "manifest-unreadable"
		            : m.what == manifest_reading::too_large ? "manifest-too-large"
		                                                    : "manifest-not-json";
		checks.push_back(failed("manifest-valid-json", "valid JSON", detail,
		    trouble(code, kind, m.what == manifest_reading::unreadable ? failure::no_manifest : failure::bad_json,
		        "Write it afresh", fix())));
		skip_rest(after_json);
		return sec;
	}
	checks.push_back(passed("manifest-valid-json", "valid JSON"));
	const auto &doc = m.doc;
	auto text = [&](const char *key) {
		auto it = doc.find(key);
		return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
	};
	std::string name = text("name");
	if (name == host_name && file.filename() == name + ".json")
		checks.push_back(passed("manifest-name", "name matches the file name"));
	else
		checks.push_back(failed("manifest-name", "name matches the file name",
		    "\"name\" is \"" + name + "\" in " + file.filename().string(),
		    trouble("manifest-wrong-name", kind, failure::wrong_name,
		        "The name must be " + std::string(host_name) + ", as the file name without .json", fix())));
	if (text("type") == "stdio")
		checks.push_back(passed("manifest-type", "type is stdio"));
	else
		checks.push_back(failed("manifest-type", "type is stdio", "\"type\" is \"" + text("type") + "\"",
		    trouble("manifest-wrong-type", kind, failure::wrong_type, "Write it afresh", fix())));

	fs::path host = text("path");
	bool can_run = false;
	/* A staging tree holds the host where the manifest says, below its root. */
	fs::path on_disk = s.system_wide ? with_root(host, r.where) : host;
	if (!host.is_absolute()) {
		/* The sound fix points the manifest at the host install places, not at a guess. */
		checks.push_back(failed("host-path-absolute", "host path is absolute",
		    host.empty() ? "no \"path\"" : "\"" + host.string() + "\" is relative",
		    trouble("host-path-relative", kind, failure::relative_path,
		        "Point it at the installed host by its absolute path", fix())));
		checks.push_back(skipped("host-executable", "host present and executable"));
	} else {
		checks.push_back(passed("host-path-absolute", "host path is absolute"));
		bool exists = fs::exists(on_disk, ec);
		bool regular = fs::is_regular_file(on_disk, ec);
		can_run = regular && ::access(on_disk.c_str(), X_OK) == 0;
		const char *label = "host present and executable";
		if (can_run) {
			checks.push_back(passed("host-executable", label));
		} else if (exists && regular) {
			/* Only its owner may chmod it: another user's host (a root run's) needs sudo, whatever the folder. */
			struct stat hs {};
			bool others = ::geteuid() != 0 && ::stat(on_disk.c_str(), &hs) == 0 && hs.st_uid != ::geteuid();
			std::vector<command_line> steps;
			if (others && !r.s.system_wide)
				/* Made the user's again, it is theirs to chmod, and install-host's to update. */
				steps = {r.plan.give_back(user_name(::geteuid()), on_disk, false, true), r.plan.chmod("755", on_disk, false)};
			else
				steps = {r.plan.chmod("755", on_disk,
				    needs_sudo(r, on_disk) || others ||
				        (::geteuid() != 0 && ::access(on_disk.parent_path().c_str(), W_OK) != 0 &&
				            ::access(on_disk.c_str(), W_OK) != 0))};
			checks.push_back(failed("host-executable", label, on_disk.string() + " is not executable",
			    trouble("host-not-executable", kind, failure::host_not_executable, "Make it executable", steps)));
		} else if (auto shut = unsearchable_folder_of(on_disk); !shut.empty()) {
			/* The host may well be there: a folder on its way cannot be searched, so nobody can start it. */
			checks.push_back(failed("host-executable", label,
			    on_disk.string() + " cannot be reached: " + shut.string() + " cannot be searched",
			    trouble("host-missing", kind, failure::host_missing, "Make the folder searchable",
			        r.plan.writable(shut, false))));
		} else {
			/* A stale path (the host moved, or a custom one deleted): point at the host install places. */
			checks.push_back(failed("host-executable", label,
			    on_disk.string() + (exists ? " is not a file" : " does not exist"),
			    trouble(exists ? "host-not-a-file" : "host-missing", kind, failure::host_missing,
			        "Register the host that install places", fix(on_disk))));
		}
		if (is_transient_location(host)) {
			checks.push_back(failed("host-lasting", "host in a lasting place",
			    host.string() + " is inside a disk image or a translocated copy, which vanishes",
			    person("host-transient", browser_says(kind, failure::host_missing), move_to_applications)));
		} else if (r.bundle) {
			auto rel = host.lexically_normal().lexically_relative(*r.bundle);
			bool inside = !rel.empty() && *rel.begin() != "..";
			const char *in_label = "host inside the application";
			if (inside)
				checks.push_back(passed("host-in-application", in_label));
			else
				checks.push_back(failed("host-in-application", in_label,
				    host.string() + " lies outside " + r.bundle->string() + ", so it goes stale when Ravlo updates",
				    is_transient_location(*r.bundle)
				        ? person("application-transient", std::nullopt, move_to_applications)
				        : problem{"host-outside-application", std::nullopt, "Register the application's own host",
				              {install_command(r, browsers)}}));
		}
		auto leftovers = stale_temporaries(on_disk);
		if (!leftovers.empty()) {
			std::string names;
			for (const auto &t : leftovers)
				names += " " + shell_quote(t.string());
			checks.push_back(failed("host-leftovers", "no copy of the host left half-written",
			    "an interrupted install-host left" + names,
			    problem{"host-leftovers", std::nullopt, "Remove it (install-host also removes it)",
			        {r.plan.remove_temporaries(leftovers, needs_sudo(r, leftovers.front()))}}));
		}
	}

	auto refused = refused_entries(doc, kind);
	const char *entries_label = "every allowed entry well-formed";
	if (refused.empty())
		checks.push_back(passed("allowed-entries", entries_label));
	else
		checks.push_back(failed("allowed-entries", entries_label,
		    std::string(kind == family::firefox ? "Firefox" : "Chromium") +
		        " rejects the whole manifest over " + joined(refused),
		    trouble("allowed-entry-malformed", kind, failure::malformed_origin, "Write it afresh", fix())));
	checks.push_back(audience_check(r, kind, doc, file, browsers));
	if (auto p = policy_check(r, reg, browsers))
		checks.push_back(*p);

	if (s.system_wide) {
		if (auto c = system_modes_check(r, kind, file, can_run ? on_disk : fs::path()))
			checks.push_back(*c);
	} else if (auto c = owner_check(r, file, on_disk)) {
		checks.push_back(*c);
	}

	if (can_run)
		checks.push_back(ping_check(r, kind, file, on_disk, browsers));
	else
		checks.push_back(skipped("host-ping", "host answers \"ping\""));
	return sec;
}

section
check_presence_folder(const run &r)
{
	auto folder = presence_folder(r.where);
	section sec{"presence", "Presence files", folder.string(), false, {}, {}};
	auto parent = folder.parent_path();
	std::error_code ec;
	const char *label = "parent folder exists and is writable";
	if (!fs::is_directory(parent, ec)) {
		auto steps = r.plan.clear_way(parent);
		steps.push_back(r.plan.make_folder(parent));
		auto blocked = what_blocks(parent);
		sec.checks.push_back(failed("presence-parent", label,
		    blocked.empty() ? parent.string() + " does not exist" : blocked,
		    problem{"presence-parent-missing", std::nullopt,
		        "The host replies \"presence_write_failed\" without it. Create it", steps}));
		return sec;
	}
	if (::access(parent.c_str(), W_OK | X_OK) != 0) {
		sec.checks.push_back(failed("presence-parent", label, parent.string() + " is not writable",
		    problem{"presence-parent-not-writable", std::nullopt,
		        "The host replies \"presence_write_failed\". Give yourself write access",
		        r.plan.writable(parent, false)}));
		return sec;
	}
	sec.checks.push_back(passed("presence-parent", label));

	if (fs::exists(fs::symlink_status(folder, ec))) {
		const char *f_label = "presence folder is a writable folder";
		bool dir = fs::is_directory(folder, ec);
		if (dir && ::access(folder.c_str(), W_OK | X_OK) == 0)
			sec.checks.push_back(passed("presence-folder", f_label));
		else
			sec.checks.push_back(failed("presence-folder", f_label,
			    folder.string() + (dir ? " is not writable" : " is not a folder"),
			    dir ? problem{"presence-folder-not-writable", std::nullopt,
			              "The host replies \"presence_write_failed\". Make it writable",
			              r.plan.writable(folder, true)}
			        : problem{"presence-folder-not-a-folder", std::nullopt,
			              "The host replies \"presence_write_failed\". Move it aside; the host creates the folder",
			              {r.plan.move_aside(folder, ".old")}}));
	}
	return sec;
}

std::string
utc_time(long long unix_seconds)
{
	std::time_t t = static_cast<std::time_t>(unix_seconds);
	std::tm tm{};
	char buf[32];
	if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm) == 0)
		return "at an unreadable time";
	return buf;
}

/* When the companion last reached the host: any browser (the generic record), then per family. */
section
check_companion(const run &r)
{
	auto folder = presence_folder(r.where);
	section sec{"companion", "Companion", folder.string(), false, {}, {}};
	const std::pair<const char *, std::string> records[] = {{"any browser", "companion-presence.json"},
	    {"chromium", "companion-presence-chromium.json"}, {"edge", "companion-presence-edge.json"},
	    {"firefox", "companion-presence-firefox.json"}};
	for (const auto &[who, file] : records) {
		std::string id = std::string("presence-") + (who == std::string("any browser") ? "any" : who);
		check c = skipped(id, std::string(who) + ": never reached the host");
		const fs::path path = folder / file;
		std::error_code ec;
		if (fs::exists(fs::symlink_status(path, ec))) {
			std::string why;
			errno = 0;
			auto text = read_bytes(path, presence_record_size_limit);
			auto record = text ? read_presence_record(*text, why) : std::nullopt;
			if (!text)
				why = errno == EFBIG  ? "larger than " + std::to_string(presence_record_size_limit >> 10) + " KiB"
				      : errno == EISDIR ? "not a file"
				                        : "cannot read it: " + std::generic_category().message(errno);
			if (record)
				c = passed(id, std::string(who) + ": last reached the host " + utc_time(record->last_seen_unix) +
				                   ", extension " + record->extension_id + ", companion version " +
				                   (record->companion_version.empty() ? "none sent" : record->companion_version));
			else
				/* A record only informs, but one that cannot be read is said, never shown as "never reached". */
				c = failed(id, std::string(who) + ": presence record readable", path.string() + ": " + why,
				    problem{"presence-record-unreadable", std::nullopt,
				        "Move it aside; the host writes a new one when the companion next reaches it",
				        {r.plan.move_aside(path, ".old")}});
		}
		sec.checks.push_back(c);
	}
	auto leftovers = stale_presence_temporaries(folder);
	if (!leftovers.empty()) {
		std::string names;
		for (const auto &t : leftovers)
			names += " " + shell_quote(t.string());
		sec.checks.push_back(failed("presence-leftovers", "no presence record left half-written",
		    "an interrupted host left" + names, problem{"presence-leftovers", std::nullopt, "Remove it",
		                                          {r.plan.remove_temporaries(leftovers, false)}}));
	}
	return sec;
}

section
check_application(const fs::path &bundle)
{
	section sec{"application", "Application", bundle.string(), false, {}, {}};
	const char *label = "runs from a lasting place";
	if (!is_transient_location(bundle))
		sec.checks.push_back(passed("application-lasting", label));
	else
		sec.checks.push_back(failed("application-lasting", label,
		    "macOS runs it from a disk image or a translocated copy, whose path vanishes",
		    person("application-transient", std::nullopt, move_to_applications)));
	return sec;
}

section
check_safari(const run &r, const safari_companion &c)
{
	section sec{"safari", "Safari", RAVLO_SAFARI_COMPANION_BUNDLE_ID, false, {}, {}};
	const std::string settings_fix = "turn on \"Ravlo Safari Companion\" in Safari > Settings > Extensions";
	if (!c.queried) {
		sec.checks.push_back(failed("safari-pluginkit", "pluginkit answers", c.query_error,
		    person("pluginkit-failed", std::nullopt,
		        "Ask macOS directly: pluginkit -m -v -i " RAVLO_SAFARI_COMPANION_BUNDLE_ID)));
		return sec;
	}
	if (!c.registered) {
		sec.checks.push_back(failed("safari-registered", "companion registered with macOS",
		    "pluginkit knows no " RAVLO_SAFARI_COMPANION_BUNDLE_ID,
		    person("safari-not-registered", std::nullopt,
		        "Open Ravlo once from /Applications, so that macOS registers its companion, then " + settings_fix)));
		return sec;
	}
	sec.checks.push_back(passed("safari-registered", "companion registered with macOS"));

	/* Safari runs the copy pluginkit names: it must be the application's own, in a lasting place. */
	const char *copy_label = "Safari uses this Ravlo's companion";
	auto where_from = safari_copy_problem(c.path, r.bundle);
	if (where_from.empty())
		sec.checks.push_back(passed("safari-copy", copy_label));
	else
		sec.checks.push_back(failed("safari-copy", copy_label, where_from,
		    person("safari-other-copy", std::nullopt,
		        "Quit Ravlo, delete the other copy, open Ravlo from /Applications, then " + settings_fix)));

	std::string state = c.election == '-' ? "turned off"
	                    : c.election == '!' ? "in use for debugging only"
	                    : c.election == '=' ? "superseded by another copy"
	                    : c.election == '?' ? "in an unknown state"
	                                        : "not turned on";
	const char *on_label = "companion enabled";
	if (c.election == '+')
		sec.checks.push_back(passed("safari-enabled", on_label));
	else
		sec.checks.push_back(failed("safari-enabled", on_label,
		    "Safari's companion is " + state + (c.path.empty() ? "" : " (" + c.path + ")"),
		    person("safari-off", std::nullopt, "Safari cannot reach Ravlo until it is on: " + settings_fix)));
	return sec;
}

/*
 * Without a home there is nothing per-user to check: said on stderr, and,
 * for the application's panel, as a report of its own, so it never reads
 * an empty answer as "problems found".
 */
int
unusable_home(const settings &s, std::ostream &out, std::ostream &err)
{
	auto why = home_unusable();
	err << "error: " << visible(why) << "; set it to the absolute path of your home folder and run this again\n";
	if (!s.json)
		return exit_config;
	const char *home = std::getenv("HOME");
	doctor_report report;
	section sec{"home", "Home folder", home != nullptr ? home : "", false, {}, {}};
	sec.checks.push_back(failed("home-set", "HOME names your home folder", why,
	    person("home-unset", std::nullopt,
	        "Set HOME to the absolute path of your home folder, then run the doctor again")));
	report.sections.push_back(std::move(sec));
	out << report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
	out.flush();
	return exit_config;
}

/*
 * A step the tool would refuse is never offered: install refuses --app for
 * a bundle run from a disk image or a translocated copy, whose path
 * vanishes. Where a fix would register that bundle, a person must move
 * Ravlo first.
 */
void
never_offer_refused_steps(const run &r, section &sec)
{
	if (!r.bundle || !is_transient_location(*r.bundle))
		return;
	for (auto &c : sec.checks) {
		if (!c.trouble)
			continue;
		auto &fix = c.trouble->fix;
		bool refused = std::any_of(fix.begin(), fix.end(),
		    [](const command_line &argv) { return std::find(argv.begin(), argv.end(), "--app") != argv.end(); });
		if (refused) {
			fix.clear();
			c.trouble->advice = move_to_applications;
		}
	}
}

/*
 * install refuses a host whose path is not valid UTF-8, as a manifest
 * (JSON) cannot hold it: no fix that ends in install is offered for it, and
 * the advice says what does mend it.
 */
void
never_offer_unregistrable_host(const run &r, section &sec)
{
	auto host = chosen_host(r.s, r.where);
	if (fits_json(host.string()))
		return;
	for (auto &c : sec.checks) {
		if (!c.trouble)
			continue;
		auto &fix = c.trouble->fix;
		bool installs = std::any_of(fix.begin(), fix.end(),
		    [](const command_line &argv) { return std::find(argv.begin(), argv.end(), "install") != argv.end(); });
		if (installs) {
			fix.clear();
			c.trouble->advice = "The host would be registered as " + visible(host.string()) +
			                    ", which is not valid UTF-8, and a manifest (JSON) holds only UTF-8: install the host "
			                    "under a path of UTF-8 names, then register it with install --host PATH";
		}
	}
}

} // namespace

int
doctor(const settings &given, std::ostream &out, std::ostream &err)
{
	/* Everything this run starts ends by then, whatever the machine holds. */
	set_run_deadline(std::chrono::steady_clock::now() + given.timeout.value_or(doctor_timeout));
	/* Run from the bundle, the fixes name it: a bare install from a shell would register another host. */
	settings s = given;
	auto bundle = application_bundle(given);
	if (bundle && !s.host)
		s.app = *bundle;
	auto where = locations_from_environment(s.system_root);
	run r{s, where, s.timeout.value_or(doctor_timeout), bundle, fix_planner(s, where, own_executable().string()),
	    {}, {}, {}};
	if (!s.system_wide && r.where.home.empty())
		return unusable_home(s, out, err);

	doctor_report report;
	report.system_wide = s.system_wide;
	/* One section a file: Chrome's channels, and Edge's, share one system-wide manifest. */
	struct manifest_file {
		registration reg;
		std::vector<std::string> names, keys;
	};
	std::vector<manifest_file> files;
	for (const auto &reg : registrations(s, r.where)) {
		std::error_code ec;
		bool present = !reg.file.empty() && fs::exists(fs::symlink_status(reg.file, ec));
		/* A manifest left behind by a removed browser is still checked. */
		if (s.system_wide ? !present : (reg.profile.empty() && !present)) {
			report.absent.push_back(reg.name);
			continue;
		}
		auto same = std::find_if(files.begin(), files.end(), [&](const auto &f) { return f.reg.file == reg.file; });
		if (same == files.end())
			same = files.insert(files.end(), {reg, {}, {}});
		same->names.push_back(reg.name);
		if (reg.reader != nullptr && !reg.reader->key.empty())
			same->keys.push_back(reg.reader->key);
	}

	/*
	 * Every host starts now, and pluginkit with them: a host that answers
	 * is never judged hung because another used the time.
	 */
	for (const auto &f : files) {
		auto m = read_as_browser(f.reg.file, f.reg.kind);
		auto path = m.what == manifest_reading::ok ? m.doc.find("path") : m.doc.end();
		if (path == m.doc.end() || !path->is_string() || !fs::path(path->get<std::string>()).is_absolute())
			continue;
		fs::path host = path->get<std::string>();
		auto on_disk = s.system_wide ? with_root(host, r.where) : host;
		if (runnable(on_disk))
			start_ping(r, f.reg.kind, f.reg.file, on_disk);
	}
	std::future<safari_companion> safari;
	if (s.layout == platform::macos)
		safari = std::async(std::launch::async, query_safari_companion, r.timeout);

	text_report text(out);
	auto show = [&](section sec) {
		never_offer_refused_steps(r, sec);
		never_offer_unregistrable_host(r, sec);
		if (!s.json)
			text.checks(sec);
		report.sections.push_back(std::move(sec));
	};
	auto title = [&](const std::string &t, const std::string &note) {
		if (!s.json)
			text.heading(t, note);
	};

	if (r.bundle) {
		title("Application", r.bundle->string());
		show(check_application(*r.bundle));
	}
	for (const auto &f : files) {
		title(joined(f.names), f.reg.file.string());
		show(check_manifest(r, f.reg, joined(f.names), f.keys));
	}
	if (files.empty()) {
		section none{"browsers", "Browsers", "", false, {}, {}};
		none.checks.push_back(s.system_wide
		                          ? failed("browsers-found", "a system-wide registration", "none found",
		                                problem{"nothing-registered", std::nullopt, "Register the host for all users",
		                                    registration_steps(r, {}, {})})
		                          : failed("browsers-found", "a supported browser",
		                                "no profile folder of any supported browser",
		                                person("no-browser", std::nullopt,
		                                    "Start your browser once, so that it creates its profile folder, then: " +
		                                        fix_text(problem{"", std::nullopt, "",
		                                            registration_steps(r, {}, {})}))));
		title(none.title, none.note);
		show(none);
	}
	if (!r.where.home.empty()) {
		title("Presence files", presence_folder(r.where).string());
		show(check_presence_folder(r));
		title("Companion", presence_folder(r.where).string());
		show(check_companion(r));
	}
	if (s.layout == platform::macos) {
		title("Safari", RAVLO_SAFARI_COMPANION_BUNDLE_ID);
		show(check_safari(r, safari.get()));
	}

	int problems = distinct_problems(report);
	if (s.json)
		/* A path that is not UTF-8 is shown with U+FFFD, never a failed report. */
		out << report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
	else
		text.finish(report);
	out.flush();
	return problems == 0 ? exit_ok : exit_problems;
}

} // namespace ravlo_bridge
