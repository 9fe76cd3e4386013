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
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <sstream>
#include <ostream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "advice.h"
#include "as_owner.h"
#include "bounded_json.h"
#include "browser_words.h"
#include "chromium_model.h"
#include "firefox_model.h"
#include "bundle.h"
#include "commands.h"
#include "doctor_report.h"
#include "firefox_policy.h"
#include "fix_plan.h"
#include "host_identity.h"
#include "host_process.h"
#include "host_reply.h"
#include "leftovers.h"
#include "manifest_check.h"
#include "noexec_mount.h"
#include "policy.h"
#include "presence_record.h"
#include "problem_catalogue.h"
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

/* How one host answered the ping, as one way of starting it saw it. */
struct ping_outcome {
	host_outcome out;
	bool ok = false;
	std::string detail;
	problem_code code = problem_code::host_crashes;   /* when not ok */
};

/* A host, and how a browser hands it to the kernel: a script with no "#!" runs under one and not the other. */
using ping_key = std::pair<fs::path, start_mode>;

/* Everything one doctor run shares between sections. */
struct run {
	const settings &s;
	locations where;
	std::chrono::milliseconds timeout;
	std::optional<fs::path> bundle;
	fix_planner plan;                    /* every command a fix holds */
	std::map<ping_key, ping_outcome> pings;  /* judged, per host and way of starting it */
	policy_reader policies;              /* each policy folder read once */
	std::map<fs::path, std::future<host_outcome>> started;   /* pings under way, by host */
	std::map<fs::path, host_outcome> ran = {};   /* each host's one run */
};

/* System-wide writes need root, unless the staging tree is ours to write. */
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
	return fs::is_regular_file(p, ec) && can(p, X_OK);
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
		if (!can(walked, X_OK))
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
	if (steps.empty() && !r.s.system_wide && ::geteuid() != 0 && !can(existing, W_OK | X_OK)) {
		auto mine = r.plan.writable(existing, true);
		steps.insert(steps.end(), mine.begin(), mine.end());
	}
	if (fs::exists(fs::symlink_status(host, ec)))
		steps.push_back(r.plan.move_aside(host, ".broken"));
	steps.push_back(r.plan.install_host(r.plan.needs_sudo(host)));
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
	if (!r.s.system_wide && ::geteuid() != 0 && !can(existing, W_OK | X_OK)) {
		auto mine = r.plan.writable(existing, true);
		steps.insert(steps.end(), mine.begin(), mine.end());
	}
	/* A folder both need made writable is made so once. */
	for (auto &step : host_steps(r, broken_host))
		if (std::find(steps.begin(), steps.end(), step) == steps.end())
			steps.push_back(std::move(step));

	/* What install calls ours (comments forgiven, as it reads them) it rewrites without --force. */
	/* The keys alone are read, so that a manifest padded to our bound costs little. */
	auto m = read_as_browser(file, family::chromium);
	bool force = fs::exists(fs::symlink_status(file, ec)) && !(m.what == manifest_reading::ok && is_ours(m.doc));
	steps.push_back(r.plan.install(browsers, force));
	return steps;
}

/*
 * A problem as the catalogue has it. advice replaces the generic sentence
 * where the doctor knows more; says overrides the entry's failure where
 * the browser's words depend on what exactly is wrong.
 */
problem
trouble(problem_code c, family kind, std::vector<command_line> fix, std::string advice = {},
    std::optional<failure> says = std::nullopt, const std::string &stray = {})
{
	const auto &e = entry(c);
	auto f = says ? says : e.words;
	auto words = f ? browser_says(kind, *f, stray) : std::vector<std::string>{};
	problem p{e.name, std::nullopt, advice.empty() ? e.advice : std::move(advice), std::move(fix), {}};
	if (!words.empty())
		p.says = words.front();
	if (words.size() > 1)
		p.may_say = std::move(words);
	return p;
}

/* A problem no browser speaks of: the presence files, Safari, the home. */
problem
trouble(problem_code c, std::vector<command_line> fix, std::string advice = {})
{
	const auto &e = entry(c);
	return {e.name, std::nullopt, advice.empty() ? e.advice : std::move(advice), std::move(fix)};
}

problem
person(problem_code c, std::string advice = {})
{
	return trouble(c, {}, std::move(advice));
}

/* A host that cannot start because the file system it lies on is mounted noexec at mount. */
problem
on_noexec_mount(family kind, const fs::path &mount)
{
	return trouble(problem_code::host_on_noexec_mount, kind, {},
	    mount.string() + " is mounted noexec, so no program there can start, the host included. " +
	        entry(problem_code::host_on_noexec_mount).advice);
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

/* Not run, because a check before it failed: the browser would have stopped there too. */
check
blocked(std::string id, std::string label)
{
	return {std::move(id), std::move(label), mark::blocked, "", std::nullopt};
}

/* Chromium's execvp runs a file the kernel refuses under /bin/sh; Firefox's start takes the refusal. */
start_mode
start_of(family kind)
{
	return kind == family::firefox ? start_mode::exec : start_mode::shell_on_noexec;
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
	how.start = start_of(kind);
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

/*
 * The one run of a host that every manifest naming it shares, whichever
 * family: started as execvp starts it. Where the kernel refused the file
 * and /bin/sh took it, execve alone would have failed with that refusal,
 * so one run tells both ways apart (see as_started_by), and a hung host is
 * started, and waited for, once.
 */
host_invocation
shared_invocation(const run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	auto how = ping_invocation(r, kind, manifest, host);
	how.start = start_mode::shell_on_noexec;
	return how;
}

/* What a family's start makes of the shared run: Firefox's start takes the kernel's refusal. */
host_outcome
as_started_by(family kind, const host_outcome &out)
{
	if (start_of(kind) == start_mode::shell_on_noexec || !out.through_shell)
		return out;
	host_outcome refused;
	refused.start_errno = ENOEXEC;
	refused.start_error = std::strerror(ENOEXEC);
	return refused;
}

/* Starts the ping of host now, on a thread of its own, unless it is under way or done. */
void
start_ping(run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	if (r.ran.count(host) != 0 || r.started.count(host) != 0)
		return;
	r.started.emplace(host, std::async(std::launch::async, run_host, shared_invocation(r, kind, manifest, host)));
}

/*
 * Whether the kernel's ENOEXEC for path is a script's (no "#!" line) rather
 * than a program built for another machine: by its first bytes, ELF or
 * Mach-O (either order, or universal).
 */
bool
is_script_without_interpreter(const fs::path &path)
{
	/* Non-blocking: a FIFO put at the path since must not hold the doctor. */
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return false;
	unsigned char head[4] = {};
	ssize_t n = ::read(fd, head, sizeof head);
	::close(fd);
	if (n < 0)
		return false;
	if (n < 4)
		return true;
	static const unsigned char binaries[][4] = {{0x7f, 'E', 'L', 'F'}, {0xfe, 0xed, 0xfa, 0xce},
	    {0xfe, 0xed, 0xfa, 0xcf}, {0xce, 0xfa, 0xed, 0xfe}, {0xcf, 0xfa, 0xed, 0xfe}, {0xca, 0xfe, 0xba, 0xbe}};
	for (const auto &b : binaries)
		if (std::equal(b, b + 4, head))
			return false;
	return true;
}

/* Whether a reply is JSON as the browsers parse it; one nested too deep for us is JSON all the same. */
bool
is_json(const std::string &body)
{
	bool too_deep = false;
	return parse_bounded_json(body, json_comments::refused, &too_deep).has_value() || too_deep;
}

/* What a browser makes of how the host ran: a pass, or the problem and why, judged once. */
ping_outcome
judged(const run &r, host_outcome result, const fs::path &host)
{
	using pc = problem_code;
	ping_outcome p;
	p.out = std::move(result);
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
	auto fails = [&](pc code, std::string why) {
		p.code = code;
		p.detail = std::move(why);
	};
	if (!out.started && out.start_errno == ENOEXEC && is_script_without_interpreter(host))
		fails(pc::host_script_without_interpreter, "it has no \"#!\" line, so it could not be started (" +
		                                               out.start_error + "); only a start through /bin/sh, as Chromium's, runs it");
	else if (!out.started)
		fails(pc::host_start_failed, "it could not be started: " + out.start_error);
	else if (out.oversize)
		/* Mostly text where a frame should be (a debug print): its first bytes read as a huge length. */
		fails(pc::host_stray_output, "its output announces a reply of " + std::to_string(out.announced) +
		                                 " bytes, over the " + std::to_string(browser_message_limit) +
		                                 " that browsers accept; it was stopped at that header");
	else if (out.timed_out)
		fails(pc::host_hangs, "no reply within " + std::to_string(r.timeout.count() / 1000) + " s; it was stopped");
	else if (out.reply && out.reply->empty())
		fails(pc::host_reply_empty, "it replied with a frame of length 0, expected " + expected_ping);
	else if (out.reply && !is_json(*out.reply))
		fails(pc::host_reply_not_json, "its reply is not JSON: " + quoted_reply(*out.reply) + ", expected " + expected_ping);
	else if (out.reply && *out.reply != expected_ping)
		fails(pc::host_wrong_reply, "it replied " + quoted_reply(*out.reply) + ", expected " + expected_ping);
	else if (out.reply) {
		p.ok = true;
		if (auto then = ending(); !then.empty())
			p.detail = "it replied, then " + then + "; a browser has its reply by then";
		else if (out.through_shell)
			p.detail = "it has no \"#!\" line: Chromium runs it through /bin/sh, as it ran here";
	}
	/* Its output ended mid-frame: both browsers meet the end of the pipe, as for a host that exits. */
	else if (!out.stray_output.empty() && out.stray_output.size() < 4)
		fails(pc::host_reply_cut_short, "its output ended after " + std::to_string(out.stray_output.size()) +
		                                    " bytes, before the 4-byte header of a reply was whole");
	else if (!out.stray_output.empty())
		fails(pc::host_reply_cut_short, "its output ended after " + std::to_string(out.stray_output.size() - 4) +
		                                    " of the " + std::to_string(out.announced) +
		                                    " bytes its reply's header announced");
	else if (auto then = ending(); !then.empty())
		fails(pc::host_crashes, "it " + then + " without replying");
	else
		fails(pc::host_crashes, "it exited without replying");
	return p;
}

const ping_outcome &
ping(run &r, family kind, const fs::path &manifest, const fs::path &host)
{
	ping_key key{host, start_of(kind)};
	if (auto seen = r.pings.find(key); seen != r.pings.end())
		return seen->second;
	auto once = r.ran.find(host);
	if (once == r.ran.end()) {
		host_outcome out;
		if (auto going = r.started.find(host); going != r.started.end()) {
			out = going->second.get();
			r.started.erase(going);
		} else {
			out = run_host(shared_invocation(r, kind, manifest, host));
		}
		once = r.ran.emplace(host, std::move(out)).first;
	}
	return r.pings.emplace(key, judged(r, as_started_by(kind, once->second), host)).first->second;
}

/* The check of one ping; the fix is a working host, registered. */
check
ping_verdict(run &r, const char *id, family kind, const fs::path &manifest, const fs::path &host,
    const ping_outcome &p, const std::vector<std::string> &browsers)
{
	const char *label = "host answers \"ping\"";
	if (p.ok) {
		auto c = passed(id, label);
		c.detail = p.detail;
		return c;
	}
	/* What the browser shows depends on what went wrong, not on the browser alone. */
	const auto &out = p.out;
	const auto code = p.code;
	if (out.identity_refused)
		return failed(id, label, p.detail,
		    person(problem_code::host_not_run_as_owner,
		        "Root does not run another user's program with its own rights, so it was not run; run the "
		        "doctor as " + out_user(r, manifest) + " to check it"));
	if (auto mount = noexec_mount_of(host); !out.started && !mount.empty())
		return failed(id, label, p.detail, on_noexec_mount(kind, mount));
	auto t = trouble(code, kind, {},
	    entry(code).advice + " (then try it by hand: " + tool_command(true) + " send '{\"action\":\"ping\"}')",
	    std::nullopt, out.stray_output);
	auto steps = host_steps(r, host);
	auto install = r.plan.install(browsers);
	steps.push_back(install);
	t.fix = steps;
	return failed(id, label, p.detail, std::move(t));
}

check
ping_check(run &r, family kind, const fs::path &manifest, const fs::path &host, const std::vector<std::string> &browsers)
{
	return ping_verdict(r, check_id::host_ping, kind, manifest, host, ping(r, kind, manifest, host), browsers);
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
		return passed(check_id::readable_by_all, "every user can read the manifest and run the host");
	std::vector<command_line> fix;
	std::vector<std::string> names;
	for (const auto &[p, m] : wrong) {
		char mode[8];
		std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(m));
		fix.push_back(r.plan.chmod(mode, p, r.plan.needs_sudo(p) || (::geteuid() != 0 && !can(p, W_OK))));
		names.push_back(p.string());
	}
	bool host_side = !host.empty() && std::any_of(wrong.begin(), wrong.end(), [&](const auto &w) {
		return w.first == host || (w.first != file && w.first != file.parent_path() &&
		                           host.string().rfind(w.first.string() + "/", 0) == 0 &&
		                           file.string().rfind(w.first.string() + "/", 0) != 0);
	});
	return failed(check_id::readable_by_all, "every user can read the manifest and run the host",
	    "other users cannot " + std::string(host_side ? "reach the host: " : "read: ") + joined(names),
	    trouble(problem_code::system_modes, kind, fix, {},
	        host_side ? failure::host_not_executable : failure::no_manifest));
}

/*
 * What an update of p writes to, and its owner (in st); empty when nothing
 * is there. Into a folder, an update writes through a link: the folder it
 * leads to is judged, and named, whoever made the link (a sudo run that
 * linked a folder of the user's leaves nothing in the way). A file is
 * judged itself, a link too.
 */
fs::path
what_updates_write(const fs::path &home, const fs::path &p, bool folder, struct stat &st)
{
	if (::lstat(p.c_str(), &st) != 0)
		return {};
	if (!folder || !S_ISLNK(st.st_mode))
		return p;
	std::error_code ec;
	auto target = fs::canonical(p, ec);
	if (ec || ::stat(target.c_str(), &st) != 0)
		return {};
	/* Named below the home as the user knows it, where it lies there (a home reached by a link, as on macOS). */
	auto rel = target.lexically_relative(fs::canonical(home, ec));
	if (!ec && !rel.empty() && *rel.begin() != "..")
		return rel == "." ? home : home / rel;
	return target;
}

/* Per user, everything must stay the user's own: a sudo install leaves root's files behind. */
std::optional<check>
owner_check(const run &r, const fs::path &file, const fs::path &host)
{
	struct stat home {};
	if (::stat(r.where.home.c_str(), &home) != 0)
		return std::nullopt;
	std::vector<std::pair<fs::path, bool>> mine{{file.parent_path(), true}, {file, false}};   /* path, a folder */
	/* A host kept in the home folder is updated in place by install-host: it must be the user's too. */
	auto rel = host.lexically_relative(r.where.home);
	if (host.is_absolute() && !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".")
		mine.insert(mine.end(), {{host.parent_path(), true}, {host, false}});
	std::vector<fs::path> wrong;     /* the topmost of each tree: chown -R takes what is below */
	std::vector<fs::path> wrong_at;  /* where each was found, links unresolved */
	std::vector<std::string> names;
	uid_t other = home.st_uid;
	for (const auto &m : mine) {
		const fs::path &p = m.first;
		struct stat st {};
		auto written = what_updates_write(r.where.home, p, m.second, st);
		if (written.empty() || st.st_uid == home.st_uid)
			continue;
		if (std::any_of(wrong_at.begin(), wrong_at.end(), [&](const fs::path &w) { return p.parent_path() == w; }))
			continue;
		wrong.push_back(written);
		wrong_at.push_back(p);
		names.push_back(written == p ? p.string() : written.string() + " (where " + p.string() + " leads)");
		other = st.st_uid;
	}
	const char *label = "files belong to the user";
	if (wrong.empty())
		return passed(check_id::owner, label);
	auto owner = user_name(home.st_uid);
	std::vector<command_line> fix;
	for (const auto &w : wrong)
		fix.push_back(r.plan.give_back(owner, w, true, ::geteuid() != 0));
	return failed(check_id::owner, label,
	    joined(names) + " belong" + (wrong.size() == 1 ? "s" : "") + " to " + user_name(other) +
	        " (a sudo install?), so the next update fails",
	    trouble(problem_code::owned_by_another_user, fix, "Give them back to " + owner));
}

/* The entries of wanted that list lacks. */
std::vector<std::string> not_admitted(family kind, const nlohmann::json &list, const std::vector<std::string> &ids);

/* Where browser b reads the registration for all users; empty when it reads none. */
fs::path
system_registration(const run &r, const browser &b)
{
	auto folder = system_hosts_folder(b, r.where);
	return folder.empty() ? folder : folder / (std::string(host_name) + ".json");
}

/*
 * Whether the browser, told to ignore per-user hosts, starts ours from the
 * registration for all users: a manifest it accepts that lets the
 * companion in and names a host that runs. why says what fails otherwise.
 */
bool
system_serves(const run &r, const fs::path &file, std::string &why)
{
	if (file.empty()) {
		why = "and it reads no registration for all users that we know of";
		return false;
	}
	auto m = read_as_browser(file, family::chromium);
	if (m.what != manifest_reading::ok) {
		why = "and " + file.string() +
		      (m.what == manifest_reading::missing ? " does not exist" : " is not a manifest it reads");
		return false;
	}
	auto text = [&](const char *key) {
		auto it = m.doc.find(key);
		return it != m.doc.end() && it->is_string() ? it->get<std::string>() : std::string();
	};
	fs::path host = text("path");
	if (text("name") != host_name || text("type") != "stdio" || text("description").empty() ||
	    !refused_entries(m.doc, family::chromium).empty())
		why = "and " + file.string() + " is not a manifest it accepts";
	else if (!not_admitted(family::chromium, m.doc.value("allowed_origins", nlohmann::json()), chromium_ids(r.s.who)).empty())
		why = "and " + file.string() + " does not let the companion in";
	else if (!host.is_absolute() || !runnable(host))
		why = "and the host that " + file.string() + " names cannot run";
	return why.empty();
}

/*
 * A registration for all users, from a per-user run: the host for all
 * users first, as install refuses to point at a host that cannot run.
 */
std::vector<command_line>
system_registration_steps(const run &r, const std::vector<std::string> &browsers)
{
	settings all = r.s;
	all.system_wide = true;
	all.user_data_dir.reset();
	if (all.browsers.empty())
		all.browsers = browsers;
	run for_all{all, r.where, r.timeout, r.bundle, fix_planner(all, r.where, own_executable().string()), {}, {}, {}};
	auto steps = host_steps(for_all);
	steps.push_back(for_all.plan.install(browsers));
	return steps;
}

/* Whether an administrator's policy has this per-user registration's browser ignore it. */
bool
policy_ignores_user_hosts(run &r, const registration &reg)
{
	if (r.s.system_wide || reg.kind != family::chromium || reg.reader == nullptr || reg.reader->key.empty())
		return false;
	auto findings = r.policies.against(*reg.reader, r.s.layout, r.where, host_name, r.timeout);
	return std::any_of(findings.begin(), findings.end(),
	    [](const policy_finding &f) { return f.what == policy_finding::user_level_ignored; });
}

/*
 * Firefox obeys no native-messaging policy, but an ExtensionSettings that
 * blocks the nativeMessaging permission turns our add-on off before it
 * could look for any manifest: a failure that no registration mends.
 */
std::optional<check>
firefox_policy_check(run &r, const registration &reg)
{
	if (reg.kind != family::firefox || reg.reader == nullptr || reg.reader->key != "firefox")
		return std::nullopt;
	const char *label = "no administrator's policy turns the add-on's native messaging off";
	auto findings = firefox_policies_against(r.s.layout, r.where, firefox_ids(r.s.who));
	std::string notes;
	for (const auto &f : findings)
		if (f.what == firefox_policy_finding::ignored)
			notes += (notes.empty() ? "" : "; ") + f.why;
	for (const auto &f : findings) {
		if (f.what == firefox_policy_finding::not_judged)
			return failed(check_id::policy, label, f.why,
			    person(problem_code::policy_too_large,
			        entry(problem_code::policy_too_large).advice + ": " + shell_quote(f.file.string())));
		if (f.what == firefox_policy_finding::blocks)
			return failed(check_id::policy, label, f.why,
			    person(problem_code::firefox_policy_blocks_native_messaging,
			        entry(problem_code::firefox_policy_blocks_native_messaging).advice + " (" + f.id + ") in " +
			            shell_quote(f.file.string())));
	}
	auto ok = passed(check_id::policy, label);
	ok.detail = notes;
	return ok;
}

std::optional<check>
policy_check(run &r, const registration &reg, const std::vector<std::string> &browsers)
{
	if (reg.kind == family::firefox)
		return firefox_policy_check(r, reg);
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
			return failed_noting(check_id::policy, label, "cannot read " + f.file.string() + ": " + f.why,
			    person(problem_code::policy_unreadable,
			        entry(problem_code::policy_unreadable).advice + ": plutil -p " + shell_quote(f.file.string())));
		/* Chromium obeys what the doctor did not read: no verdict but "cannot judge" is sound. */
		if (f.what == policy_finding::too_large)
			return failed_noting(check_id::policy, label, f.why,
			    person(problem_code::policy_too_large,
			        entry(problem_code::policy_too_large).advice + ": " + shell_quote(f.file.string())));
		if (f.what == policy_finding::blocked)
			return failed_noting(check_id::policy, label, f.policy + " in " + f.file.string() + " blocks " + host_name,
			    trouble(problem_code::policy_blocked, family::chromium, {}));
		if (f.what == policy_finding::user_level_ignored && !r.s.system_wide) {
			std::string ignored =
			    f.policy + " is false in " + f.file.string() + ", so this browser ignores per-user hosts";
			std::string why;
			auto system_file = system_registration(r, *reg.reader);
			if (system_serves(r, system_file, why)) {
				auto ok = passed(check_id::policy, label);
				ok.detail = ignored + "; it uses the registration for all users, " + system_file.string() +
				            ", which is sound" + (unread.empty() ? "" : "; " + unread);
				return ok;
			}
			return failed_noting(check_id::policy, label, ignored + "; " + why,
			    trouble(problem_code::policy_user_level_hosts, family::chromium, system_registration_steps(r, browsers)));
		}
	}
	auto ok = passed(check_id::policy, label);
	ok.detail = unread;
	return ok;
}

/*
 * The ids that no entry of list lets in: Firefox lists add-on ids, matched
 * exactly; Chromium lists origins, matched as it matches its patterns.
 */
std::vector<std::string>
not_admitted(family kind, const nlohmann::json &list, const std::vector<std::string> &ids)
{
	std::vector<std::string> missing;
	for (const auto &id : ids) {
		bool in = false;
		if (list.is_array())
			for (const auto &item : list)
				in = in || (item.is_string() && (kind == family::firefox ? item.get<std::string>() == id
				                                                         : chromium_origin_admits(item.get<std::string>(), id)));
		if (!in)
			missing.push_back(id);
	}
	return missing;
}

/* Who the manifest must let in: what the user names now, else what our own install chose. */
check
audience_check(const run &r, family kind, const nlohmann::json &m, const std::vector<command_line> &fix)
{
	const settings &s = r.s;
	const char *key = kind == family::firefox ? "allowed_extensions" : "allowed_origins";
	if (!m.value(key, nlohmann::json()).is_array())
		return blocked(check_id::allowed_ids, kind == family::firefox ? "allowed extensions" : "allowed origins");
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
			return passed(check_id::allowed_ids, "allowed extensions: " + joined(chosen) +
			                                 (std::find(chosen.begin(), chosen.end(), default_firefox_extension_id) ==
			                                         chosen.end()
			                                     ? " (chosen by an earlier install)"
			                                     : ""));
		auto missing = not_admitted(family::firefox, listed, firefox_ids(s.who));
		std::string label = "allowed extensions include " + joined(firefox_ids(s.who));
		if (missing.empty())
			return passed(check_id::allowed_ids, label);
		return failed(check_id::allowed_ids, label, "missing: " + joined(missing),
		    trouble(problem_code::id_not_allowed, kind, fix,
		        "Allow the add-on" + std::string(s.who.firefox_extension_ids.empty()
		                                             ? " (add --firefox-extension-id ID for another add-on id)"
		                                             : "")));
	}
	std::vector<std::string> missing;
	for (const auto &id : not_admitted(family::chromium, m.value("allowed_origins", nlohmann::json()), chromium_ids(s.who)))
		missing.push_back(origin_of(id));
	std::string label = "allowed origins include the companion" +
	                    std::string(s.who.extension_ids.empty() ? "" : " and " + joined(s.who.extension_ids));
	if (missing.empty())
		return passed(check_id::allowed_ids, label);
	auto t = trouble(problem_code::id_not_allowed, kind, fix,
	    entry(problem_code::id_not_allowed).advice +
	        std::string(s.who.extension_ids.empty() ? " (add --extension-id ID for a development build's id)" : ""));
	/*
	 * Asked about a build of its own that gets in, the user meets no refusal:
	 * only the store's companion would, so the browser's words are not theirs.
	 */
	auto given_missing = not_admitted(family::chromium, m.value("allowed_origins", nlohmann::json()), s.who.extension_ids);
	if (!s.who.extension_ids.empty() && given_missing.empty()) {
		t.says.reset();
		t.may_say.clear();
	}
	return failed(check_id::allowed_ids, label, "missing: " + joined(missing), std::move(t));
}

/* A situation on the way to a file, with the code that names it. */
struct path_fault {
	problem_code code;
	std::string why;
};

/*
 * What keeps install from writing in folder: a link to nothing or one
 * that loops, a file where a folder goes, then a folder that is not the
 * user's to write. nullopt where nothing does.
 */
std::optional<path_fault>
folder_fault(const run &r, const fs::path &folder)
{
	for (auto p = folder; !p.empty() && p != p.parent_path() && p != r.where.home; p = p.parent_path()) {
		struct stat st {};
		if (::lstat(p.c_str(), &st) != 0)
			continue;
		if (S_ISLNK(st.st_mode)) {
			if (::stat(p.c_str(), &st) != 0) {
				if (errno == ELOOP)
					return path_fault{problem_code::manifest_folder_link_loop, p.string() + " is a link that loops"};
				if (errno == ENOENT)
					return path_fault{problem_code::manifest_folder_dangling_link, p.string() + " links to nothing"};
				continue;
			}
		}
		if (!S_ISDIR(st.st_mode))
			return path_fault{problem_code::manifest_folder_not_a_folder, p.string() + " is a file, not a folder"};
	}
	/* As registration_steps judges it: the nearest folder that exists is where install writes first. */
	std::error_code ec;
	auto existing = folder;
	while (!existing.empty() && !fs::is_directory(existing, ec) && existing != existing.parent_path())
		existing = existing.parent_path();
	if (!r.s.system_wide && ::geteuid() != 0 && !can(existing, W_OK | X_OK))
		return path_fault{problem_code::manifest_folder_not_writable, existing.string() + " is not writable"};
	return std::nullopt;
}

/* Why a host that is not a runnable file is not there: exists says something stands at its path. */
path_fault
host_fault(const fs::path &host, bool exists)
{
	if (exists)
		return {problem_code::host_not_a_file, host.string() + " is not a file"};
	for (auto p = host; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
		struct stat st {};
		if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::stat(p.c_str(), &st) == 0)
			continue;
		if (errno == ELOOP)
			return {problem_code::host_link_loop, p.string() + " is a link that loops"};
		if (errno == ENOENT && p != host)
			return {problem_code::host_folder_dangling_link, p.string() + " links to nothing"};
	}
	return {problem_code::host_missing, host.string() + " does not exist"};
}

/*
 * A file (or a link to one) where a folder on the way to the host goes:
 * nothing can be made or found below it until it is moved aside. Links to
 * nothing and links that loop are host_fault's. nullopt when the nearest
 * part of the path that is there is a folder.
 */
std::optional<path_fault>
host_folder_fault(const fs::path &host)
{
	for (auto p = host.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
		struct stat st {};
		if (::lstat(p.c_str(), &st) != 0)
			continue;
		if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &st) != 0)
			return std::nullopt;
		if (S_ISDIR(st.st_mode))
			return std::nullopt;
		return path_fault{problem_code::host_folder_not_a_folder, p.string() + " is a file, not a folder"};
	}
	return std::nullopt;
}

/*
 * Another program's manifest at our path: it describes itself as another
 * program, and it does not serve Ravlo (another name, or none of our ids
 * let in). One of ours with a field gone wrong is judged field by field;
 * one that is not ours but works is left alone.
 */
bool
another_programs(const run &r, family kind, const nlohmann::json &doc)
{
	/* What install calls ours, it rewrites; so is one that carries our mark: both are judged field by field. */
	auto description = doc.value("description", nlohmann::json());
	if (is_ours(doc) || !description.is_string() || description == manifest_description)
		return false;
	if (doc.value("name", nlohmann::json()) != host_name)
		return true;
	auto listed = doc.value(kind == family::firefox ? "allowed_extensions" : "allowed_origins", nlohmann::json());
	auto ids = kind == family::firefox ? firefox_ids(r.s.who) : chromium_ids(r.s.who);
	return not_admitted(kind, listed, ids).size() == ids.size();
}

/*
 * The manifest the browser reads for a per-user run, found as the browser
 * finds it: Chromium goes on to the registration for all users only when
 * nothing stands at the per-user path; Firefox whenever it passes the
 * per-user manifest over. note says why the browser reads another file.
 * When the browser reads none, the per-user file is judged: install
 * writes there, and that mends it.
 */
fs::path
manifest_read_by(const run &r, const registration &reg, bool user_level_allowed, std::string &note)
{
	if (r.s.system_wide || reg.reader == nullptr)
		return reg.file;
	auto system_file = system_registration(r, *reg.reader);
	if (reg.kind == family::chromium) {
		auto used = chromium_lookup(reg.file, system_file, user_level_allowed);
		if (!user_level_allowed)
			return system_file;   /* perhaps nothing there: the policy's own finding says so */
		if (!used.empty() && used != reg.file)
			note = "nothing stands at " + reg.file.string() + ", so Chromium reads " + used.string();
		return used.empty() ? reg.file : used;
	}
	std::vector<std::pair<fs::path, std::string>> passed_over;
	auto used = firefox_lookup(reg.file, system_file, firefox_ids(r.s.who).front(), &passed_over);
	if (!used.empty() && used != reg.file && !passed_over.empty() &&
	    passed_over.front().second != "nothing is there")
		note = "Firefox passes over " + reg.file.string() + " (" + passed_over.front().second + ") and reads " +
		       used.string();
	if (!used.empty())
		return used;
	if (::access(reg.file.c_str(), F_OK) != 0 && !system_file.empty() && ::access(system_file.c_str(), F_OK) == 0)
		return system_file;
	return reg.file;
}

/* The checks in the order the browser makes them, so that the first failure shown is the one it reports. */
void
in_browsers_order(section &sec, family kind, const nlohmann::json &doc)
{
	std::stable_sort(sec.checks.begin(), sec.checks.end(), [&](const check &x, const check &y) {
		auto rank = [&](const check &c) {
			return kind == family::firefox ? firefox_check_rank(c.id) : chromium_check_rank(c.id, doc);
		};
		return rank(x) < rank(y);
	});
}

section
check_manifest(run &r, const registration &reg, const std::string &title, const std::vector<std::string> &browsers)
{
	const settings &s = r.s;
	const family kind = reg.kind;
	auto policy = policy_check(r, reg, browsers);
	bool user_level_off = policy && policy_ignores_user_hosts(r, reg);
	std::string lookup_note;
	const fs::path file = manifest_read_by(r, reg, !user_level_off, lookup_note);
	section sec{browsers.empty() ? "user-data-dir" : browsers.front(), title,
	    (file.empty() ? reg.file : file).string(), true, browsers, {}};
	auto &checks = sec.checks;
	const char *ids_label = kind == family::firefox ? "allowed extensions" : "allowed origins";
	auto block_rest = [&](std::vector<std::pair<const char *, const char *>> rest) {
		for (const auto &[id, label] : rest)
			checks.push_back(blocked(id, label));
	};
	/*
	 * Told to ignore per-user hosts, the browser reads only the registration
	 * for all users: that is judged, and only a registration for all users
	 * mends it. Otherwise install's per-user manifest does, even where the
	 * browser now reads the one for all users, as it reads ours first.
	 */
	const bool for_all_users = user_level_off && !s.system_wide;
	auto fix = [&](const fs::path &broken_host = {}) {
		return for_all_users ? system_registration_steps(r, browsers) : registration_steps(r, reg.file, browsers, broken_host);
	};
	std::vector<std::pair<const char *, const char *>> after_ours{
	    {check_id::manifest_name, "name matches the file name"},
	    {check_id::manifest_description, "has a description"}, {check_id::manifest_type, "type is stdio"},
	    {check_id::host_path_absolute, "host path is absolute"},
	    {check_id::host_executable, "host present and executable"},
	    {check_id::allowed_entries, "every allowed entry well-formed"}, {check_id::allowed_ids, ids_label},
	    {check_id::host_ping, "host answers \"ping\""}};
	if (kind == family::firefox)
		after_ours.insert(after_ours.begin() + 2, {check_id::manifest_keys, "no key Firefox does not know"});
	auto after_json = after_ours;
	after_json.insert(after_json.begin(), {check_id::manifest_ours, "not another program's manifest"});

	if (user_level_off) {
		if (for_all_users && (file.empty() || ::access(file.c_str(), F_OK) != 0)) {
			/* Nothing for all users either: the policy's own finding says what mends it. */
			checks.push_back(*policy);
			return sec;
		}
		if (for_all_users && policy->result == mark::fail) {
			/* A registration for all users is there: the browser's verdict rests on it, judged below. */
			*policy = passed(check_id::policy, "no administrator's policy turns the host away");
			policy->detail = "per-user hosts are turned off, so it uses the registration for all users, " + file.string();
		}
	}
	if (policy)
		checks.push_back(*policy);

	auto m = read_as_browser(file, kind);
	if (m.what == manifest_reading::missing || m.what == manifest_reading::not_a_file ||
	    m.what == manifest_reading::dangling_link || m.what == manifest_reading::link_loop) {
		auto fault = folder_fault(r, file.parent_path());
		problem_code code = fault                                    ? fault->code
		                    : m.what == manifest_reading::missing ? problem_code::manifest_missing
		                                                          : problem_code::manifest_not_a_file;
		std::string why = fault ? fault->why
		                  : m.what == manifest_reading::not_a_file    ? "something that is not a file stands here"
		                  : m.what == manifest_reading::dangling_link ? "a link to nothing stands here"
		                  : m.what == manifest_reading::link_loop     ? "a link that loops stands here"
		                                                              : "no file here";
		checks.push_back(failed(check_id::manifest_present, "manifest present", why, trouble(code, kind, fix())));
		checks.push_back(blocked(check_id::manifest_valid_json, "valid JSON"));
		block_rest(after_json);
		in_browsers_order(sec, kind, m.doc);
		return sec;
	}
	checks.push_back(passed(check_id::manifest_present, "manifest present"));
	checks.back().detail = lookup_note;
	if (m.what != manifest_reading::ok) {
		std::string detail = m.what == manifest_reading::unreadable ? "cannot read it: " + m.why
		                     : m.what == manifest_reading::too_large
		                         ? "larger than " + std::to_string(manifest_size_limit / 1024) +
		                               " KiB, too large for the doctor to judge; ours are far smaller"
		                     : m.what == manifest_reading::not_object ? "the file is not a JSON object"
		                     : m.too_deep ? "the file nests arrays or objects 200 deep, which Chromium's JSON reader refuses"
		                                  : "the file is not JSON";
		auto code = m.what == manifest_reading::unreadable  ? problem_code::manifest_unreadable
		            : m.what == manifest_reading::too_large ? problem_code::manifest_too_large
		                                                    : problem_code::manifest_not_json;
		checks.push_back(failed(check_id::manifest_valid_json, "valid JSON", detail, trouble(code, kind, fix())));
		block_rest(after_json);
		in_browsers_order(sec, kind, m.doc);
		return sec;
	}
	checks.push_back(passed(check_id::manifest_valid_json, "valid JSON"));
	/* Another program's manifest is one problem, not each of its fields that is not ours. */
	const char *ours_label = "not another program's manifest";
	if (another_programs(r, kind, m.doc)) {
		auto name = m.doc.value("name", nlohmann::json());
		auto description = m.doc.value("description", nlohmann::json());
		checks.push_back(failed(check_id::manifest_ours, ours_label,
		    "it names " + (name.is_string() ? "\"" + name.get<std::string>() + "\"" : std::string("no host")) +
		        (description.is_string() ? ", \"" + description.get<std::string>() + "\"" : std::string()) +
		        ", and does not let Ravlo in",
		    /* Under our name, the browser finds it and then turns the extension away. */
		    trouble(problem_code::manifest_of_another_program, kind, fix(), {},
		        name == host_name ? std::optional<failure>(failure::id_not_allowed) : std::nullopt)));
		block_rest(after_ours);
		in_browsers_order(sec, kind, m.doc);
		return sec;
	}
	checks.push_back(passed(check_id::manifest_ours, ours_label));
	const auto &doc = m.doc;
	auto text = [&](const char *key) {
		auto it = doc.find(key);
		return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
	};
	std::string name = text("name");
	if (name == host_name && file.filename() == name + ".json")
		checks.push_back(passed(check_id::manifest_name, "name matches the file name"));
	else
		checks.push_back(failed(check_id::manifest_name, "name matches the file name",
		    "\"name\" is \"" + name + "\" in " + file.filename().string(),
		    trouble(problem_code::manifest_wrong_name, kind, fix())));
	/* Chromium asks for a description with something in it; Firefox's schema, for a string. */
	auto description = doc.find("description");
	const char *description_label = "has a description";
	if (description != doc.end() && description->is_string() &&
	    (kind == family::firefox || !description->get<std::string>().empty()))
		checks.push_back(passed(check_id::manifest_description, description_label));
	else
		checks.push_back(failed(check_id::manifest_description, description_label,
		    description == doc.end() ? "no \"description\"" : "\"description\" is " + description->dump(),
		    trouble(problem_code::manifest_description_missing, kind, fix())));
	if (kind == family::firefox) {
		const char *keys_label = "no key Firefox does not know";
		if (auto extra = firefox_unknown_keys(doc); extra.empty())
			checks.push_back(passed(check_id::manifest_keys, keys_label));
		else
			checks.push_back(failed(check_id::manifest_keys, keys_label,
			    "Firefox refuses the whole manifest over " + joined(extra),
			    trouble(problem_code::manifest_unknown_key, kind, fix())));
	}
	if (text("type") == "stdio")
		checks.push_back(passed(check_id::manifest_type, "type is stdio"));
	else
		checks.push_back(failed(check_id::manifest_type, "type is stdio", "\"type\" is \"" + text("type") + "\"",
		    trouble(problem_code::manifest_wrong_type, kind, fix())));

	std::error_code ec;
	fs::path host = text("path");
	bool can_run = false;
	/* A staging tree holds the host where the manifest says, below its root. */
	fs::path on_disk = s.system_wide ? with_root(host, r.where) : host;
	if (!host.is_absolute()) {
		/* The sound fix points the manifest at the host install places, not at a guess. */
		checks.push_back(failed(check_id::host_path_absolute, "host path is absolute",
		    host.empty() ? "no \"path\"" : "\"" + host.string() + "\" is relative",
		    trouble(problem_code::host_path_relative, kind, fix())));
		checks.push_back(blocked(check_id::host_executable, "host present and executable"));
		if (s.host)
			checks.push_back(blocked(check_id::host_is_given, "host is the one --host names"));
	} else {
		checks.push_back(passed(check_id::host_path_absolute, "host path is absolute"));
		bool exists = fs::exists(on_disk, ec);
		bool regular = fs::is_regular_file(on_disk, ec);
		can_run = regular && can(on_disk, X_OK);
		const char *label = "host present and executable";
		if (can_run) {
			checks.push_back(passed(check_id::host_executable, label));
		} else if (auto mount = noexec_mount_of(on_disk); regular && !mount.empty()) {
			/* No mode lets it start there: a chmod would be a fix that never mends. */
			checks.push_back(failed(check_id::host_executable, label,
			    on_disk.string() + " lies on " + mount.string() + ", mounted noexec", on_noexec_mount(kind, mount)));
		} else if (auto in_the_way = host_folder_fault(on_disk)) {
			checks.push_back(failed(check_id::host_executable, label, in_the_way->why,
			    trouble(in_the_way->code, kind, fix(on_disk))));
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
				    r.plan.needs_sudo(on_disk) || others ||
				        (::geteuid() != 0 && !can(on_disk.parent_path(), W_OK) &&
				            !can(on_disk, W_OK)))};
			checks.push_back(failed(check_id::host_executable, label, on_disk.string() + " is not executable",
			    trouble(problem_code::host_not_executable, kind, steps)));
		} else if (auto shut = unsearchable_folder_of(on_disk); !shut.empty()) {
			/* The host may well be there: a folder on its way cannot be searched, so nobody can start it. */
			checks.push_back(failed(check_id::host_executable, label,
			    on_disk.string() + " cannot be reached: " + shut.string() + " cannot be searched",
			    trouble(problem_code::host_folder_unsearchable, kind, r.plan.writable(shut, false))));
		} else {
			/* A stale path (the host moved, or a custom one deleted): point at the host install places. */
			auto fault = host_fault(on_disk, exists);
			checks.push_back(failed(check_id::host_executable, label, fault.why,
			    trouble(fault.code, kind, fix(on_disk))));
		}
		if (s.host) {
			/* --host names the host meant: a manifest naming another is registered again. */
			const char *given_label = "host is the one --host names";
			auto given = fs::absolute(*s.host).lexically_normal();
			if (host.lexically_normal() == given)
				checks.push_back(passed(check_id::host_is_given, given_label));
			else
				checks.push_back(failed(check_id::host_is_given, given_label,
				    "it names " + host.string() + ", not " + given.string(),
				    trouble(problem_code::manifest_names_another_host, kind, fix())));
		}
		if (is_transient_location(host)) {
			checks.push_back(failed(check_id::host_lasting, "host in a lasting place",
			    host.string() + " is inside a disk image or a translocated copy, which vanishes",
			    trouble(problem_code::host_transient, kind, {})));
		} else if (r.bundle) {
			auto rel = host.lexically_normal().lexically_relative(*r.bundle);
			bool inside = !rel.empty() && *rel.begin() != "..";
			const char *in_label = "host inside the application";
			if (inside)
				checks.push_back(passed(check_id::host_in_application, in_label));
			else
				checks.push_back(failed(check_id::host_in_application, in_label,
				    host.string() + " lies outside " + r.bundle->string() + ", so it goes stale when Ravlo updates",
				    is_transient_location(*r.bundle)
				        ? person(problem_code::application_transient)
				        : trouble(problem_code::host_outside_application, {r.plan.install(browsers)})));
		}
		auto leftovers = stale_temporaries(on_disk);
		if (!leftovers.empty()) {
			std::string names;
			for (const auto &t : leftovers)
				names += " " + shell_quote(t.string());
			checks.push_back(failed(check_id::host_leftovers, "no copy of the host left half-written",
			    "an interrupted install-host left" + names,
			    trouble(problem_code::host_leftovers, {r.plan.remove_temporaries(leftovers, r.plan.needs_sudo(leftovers.front()))})));
		}
	}

	auto refused = refused_entries(doc, kind);
	const char *entries_label = "every allowed entry well-formed";
	if (refused.empty())
		checks.push_back(passed(check_id::allowed_entries, entries_label));
	else
		checks.push_back(failed(check_id::allowed_entries, entries_label,
		    std::string(kind == family::firefox ? "Firefox" : "Chromium") +
		        " rejects the whole manifest over " + joined(refused),
		    trouble(problem_code::allowed_entry_malformed, kind, fix())));
	checks.push_back(audience_check(r, kind, doc, fix()));

	if (s.system_wide) {
		if (auto c = system_modes_check(r, kind, file, can_run ? on_disk : fs::path()))
			checks.push_back(*c);
	} else if (file == reg.file) {
		/* Who owns a registration for all users is not the user's to mend. */
		if (auto c = owner_check(r, file, on_disk))
			checks.push_back(*c);
	}

	if (can_run)
		checks.push_back(ping_check(r, kind, file, on_disk, browsers));
	else
		checks.push_back(blocked(check_id::host_ping, "host answers \"ping\""));
	in_browsers_order(sec, kind, doc);
	return sec;
}

/*
 * --host names the host meant: it is checked on its own, as each browser
 * family would start it, whether or not a manifest names it yet. starts
 * holds, per family, a manifest of that family to start it with, and the
 * run under way when the host could run.
 */
struct given_start {
	family kind;
	fs::path manifest;
	std::future<host_outcome> started;
};

section
check_given_host(run &r, std::vector<given_start> &starts)
{
	auto on_disk = chosen_on_disk(r);
	section sec{"host", "Host named by --host", on_disk.string(), false, {}, {}};
	const char *label = "host present and executable";
	std::error_code ec;
	bool exists = fs::exists(on_disk, ec);
	bool regular = fs::is_regular_file(on_disk, ec);
	bool can_run = runnable(on_disk);
	if (can_run) {
		sec.checks.push_back(passed(check_id::host_given, label));
	} else if (auto mount = noexec_mount_of(on_disk); regular && !mount.empty()) {
		sec.checks.push_back(failed(check_id::host_given, label,
		    on_disk.string() + " lies on " + mount.string() + ", mounted noexec",
		    on_noexec_mount(family::chromium, mount)));
	} else if (auto in_the_way = host_folder_fault(on_disk)) {
		sec.checks.push_back(failed(check_id::host_given, label, in_the_way->why,
		    trouble(in_the_way->code, family::chromium, host_steps(r))));
	} else if (exists && regular) {
		struct stat hs {};
		bool others = ::geteuid() != 0 && ::stat(on_disk.c_str(), &hs) == 0 && hs.st_uid != ::geteuid();
		sec.checks.push_back(failed(check_id::host_given, label, on_disk.string() + " is not executable",
		    trouble(problem_code::host_not_executable, family::chromium,
		        {r.plan.chmod("755", on_disk, others || r.plan.needs_sudo(on_disk))})));
	} else if (auto shut = unsearchable_folder_of(on_disk); !shut.empty()) {
		sec.checks.push_back(failed(check_id::host_given, label,
		    on_disk.string() + " cannot be reached: " + shut.string() + " cannot be searched",
		    trouble(problem_code::host_folder_unsearchable, family::chromium, r.plan.writable(shut, false))));
	} else {
		auto fault = host_fault(on_disk, exists);
		sec.checks.push_back(failed(check_id::host_given, label, fault.why,
		    trouble(fault.code, family::chromium, host_steps(r), "Put Ravlo's host there")));
	}
	for (auto &[kind, manifest, started] : starts) {
		const char *id = kind == family::firefox ? check_id::host_given_ping_firefox
		                                         : check_id::host_given_ping_chromium;
		if (!can_run) {
			sec.checks.push_back(blocked(id, kind == family::firefox ? "host answers \"ping\" as Firefox starts it"
			                                                         : "host answers \"ping\" as Chromium starts it"));
			continue;
		}
		/* Its own run, with the arguments this family passes: the manifests' runs may be another family's. */
		auto p = judged(r, started.valid() ? started.get() : run_host(ping_invocation(r, kind, manifest, on_disk)),
		    on_disk);
		auto c = ping_verdict(r, id, kind, manifest, on_disk, p, {});
		c.label += kind == family::firefox ? " as Firefox starts it" : " as Chromium starts it";
		sec.checks.push_back(std::move(c));
	}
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
		auto in_the_way = what_blocks(parent);
		sec.checks.push_back(failed(check_id::presence_parent, label,
		    in_the_way.empty() ? parent.string() + " does not exist" : in_the_way,
		    trouble(in_the_way.empty() ? problem_code::presence_parent_missing
		                               : problem_code::presence_parent_not_a_folder,
		        steps)));
		return sec;
	}
	if (!can(parent, W_OK | X_OK)) {
		sec.checks.push_back(failed(check_id::presence_parent, label, parent.string() + " is not writable",
		    trouble(problem_code::presence_parent_not_writable, r.plan.writable(parent, false))));
		return sec;
	}
	sec.checks.push_back(passed(check_id::presence_parent, label));

	if (fs::exists(fs::symlink_status(folder, ec))) {
		const char *f_label = "presence folder is a writable folder";
		bool dir = fs::is_directory(folder, ec);
		if (dir && can(folder, W_OK | X_OK))
			sec.checks.push_back(passed(check_id::presence_folder, f_label));
		else
			sec.checks.push_back(failed(check_id::presence_folder, f_label,
			    folder.string() + (dir ? " is not writable" : " is not a folder"),
			    dir ? trouble(problem_code::presence_folder_not_writable, r.plan.writable(folder, true))
			        : trouble(problem_code::presence_folder_not_a_folder, {r.plan.move_aside(folder, ".old")})));
	}
	return sec;
}

/*
 * What interrupted hosts left in the presence folder: the first few by
 * name, and how many in all, however many there are.
 */
std::optional<check>
leftovers_check(const run &r, const fs::path &folder)
{
	auto left = count_presence_leftovers(folder);
	if (left.total == 0)
		return std::nullopt;
	std::string names;
	for (const auto &t : left.first)
		names += " " + shell_quote(t.string());
	std::string detail = left.total <= left.first.size() && !left.partly
	                         ? "an interrupted host left" + names
	                         : "interrupted hosts left " + std::string(left.partly ? "at least " : "") +
	                               std::to_string(left.total) + " half-written records" +
	                               (left.partly ? " (the folder holds more than the " +
	                                                  std::to_string(leftovers_looked_at) + " entries looked at)"
	                                            : "") +
	                               "; the first " + std::to_string(left.first.size()) + " by name:" + names;
	return failed(check_id::presence_leftovers, "no presence record left half-written", detail,
	    trouble(problem_code::presence_leftovers, {r.plan.remove_leftovers(folder)}));
}

/* When the companion last reached the host: any browser (the generic record), then per family. */
section
check_companion(const run &r)
{
	auto folder = presence_folder(r.where);
	section sec{"companion", "Companion", folder.string(), false, {}, {}};
	struct record {
		const char *who, *id;
		std::string file;
	};
	const record records[] = {{"any browser", check_id::presence_any, "companion-presence.json"},
	    {"chromium", check_id::presence_chromium, "companion-presence-chromium.json"},
	    {"edge", check_id::presence_edge, "companion-presence-edge.json"},
	    {"firefox", check_id::presence_firefox, "companion-presence-firefox.json"}};
	for (const auto &[who, id, file] : records) {
		/* Nothing to check until the companion reaches the host: not run, and no failure. */
		check c{id, std::string(who) + ": never reached the host", mark::not_reached, "", std::nullopt};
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
			/*
			 * The host wrote it, so something reached the host; a message that
			 * does not read is said, but is no fault of the installation.
			 */
			if (record)
				c = passed(id, std::string(who) + ": last reached the host " + utc_time(record->last_seen_unix) +
				                   ", extension " + record->extension_id +
				                   (!record->message_trouble.empty()
				                           ? "; " + record->message_trouble
				                       : record->companion_version.empty()
				                           ? ", companion version none sent"
				                           : ", companion version " + record->companion_version));
			else
				/* A record only informs, but one that cannot be read is said, never shown as "never reached". */
				c = failed(id, std::string(who) + ": presence record readable", path.string() + ": " + why,
				    trouble(problem_code::presence_record_unreadable, {r.plan.move_aside(path, ".old")}));
		}
		sec.checks.push_back(c);
	}
	if (auto c = leftovers_check(r, folder))
		sec.checks.push_back(*c);
	return sec;
}

section
check_application(const fs::path &bundle)
{
	section sec{"application", "Application", bundle.string(), false, {}, {}};
	const char *label = "runs from a lasting place";
	if (!is_transient_location(bundle))
		sec.checks.push_back(passed(check_id::application_lasting, label));
	else
		sec.checks.push_back(failed(check_id::application_lasting, label,
		    "macOS runs it from a disk image or a translocated copy, whose path vanishes",
		    person(problem_code::application_transient)));
	return sec;
}

section
check_safari(const run &r, const safari_companion &c)
{
	section sec{"safari", "Safari", RAVLO_SAFARI_COMPANION_BUNDLE_ID, false, {}, {}};
	if (!c.queried) {
		sec.checks.push_back(failed(check_id::safari_pluginkit, "pluginkit answers", c.query_error,
		    person(problem_code::pluginkit_failed)));
		return sec;
	}
	if (!c.registered) {
		sec.checks.push_back(failed(check_id::safari_registered, "companion registered with macOS",
		    "pluginkit knows no " RAVLO_SAFARI_COMPANION_BUNDLE_ID, person(problem_code::safari_not_registered)));
		return sec;
	}
	sec.checks.push_back(passed(check_id::safari_registered, "companion registered with macOS"));

	/* Safari runs the copy pluginkit names: it must be the application's own, in a lasting place. */
	const char *copy_label = "Safari uses this Ravlo's companion";
	auto where_from = safari_copy_problem(c.path, r.bundle);
	if (where_from.empty())
		sec.checks.push_back(passed(check_id::safari_copy, copy_label));
	else
		sec.checks.push_back(failed(check_id::safari_copy, copy_label, where_from,
		    person(problem_code::safari_other_copy)));

	std::string state = c.election == '-' ? "turned off"
	                    : c.election == '!' ? "in use for debugging only"
	                    : c.election == '=' ? "superseded by another copy"
	                    : c.election == '?' ? "in an unknown state"
	                                        : "not turned on";
	const char *on_label = "companion enabled";
	if (c.election == '+')
		sec.checks.push_back(passed(check_id::safari_enabled, on_label));
	else
		sec.checks.push_back(failed(check_id::safari_enabled, on_label,
		    "Safari's companion is " + state + (c.path.empty() ? "" : " (" + c.path + ")"),
		    person(problem_code::safari_off)));
	return sec;
}

/*
 * Without a home there is nothing per-user to check: said on stderr, and,
 * for the application's panel, as a report of its own, so it never reads
 * an empty answer as "problems found".
 */
int
unusable_home(const settings &s, const home_trouble &trouble, std::ostream *out, std::ostream &err,
    doctor_report *keep)
{
	const auto &why = trouble.why;
	err << "error: " << visible(why) << "; " << trouble.remedy << "\n";
	const char *home = std::getenv("HOME");
	doctor_report report;
	section sec{"home", "Home folder", home != nullptr ? home : "", false, {}, {}};
	auto code = trouble.kind == home_trouble::too_long       ? problem_code::home_path_too_long
	            : trouble.kind == home_trouble::not_a_folder ? problem_code::home_not_a_folder
	                                                         : problem_code::home_unset;
	/* The advice names the path where it is the path that is wrong. */
	sec.checks.push_back(failed(check_id::home_set, "HOME names your home folder", why,
	    person(code, code == problem_code::home_unset ? std::string() : why + ". " + entry(code).advice)));
	report.sections.push_back(std::move(sec));
	if (keep != nullptr)
		*keep = std::move(report);
	else if (s.json) {
		*out << report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
		out->flush();
	}
	return exit_config;
}

/*
 * A home whose own path fits, but below which a browser's manifest or the
 * presence folder does not: no call opens them, so what is there would be
 * judged missing. Said as the home's trouble instead; kind none when every
 * path fits.
 */
home_trouble
path_too_long(const run &r)
{
	if (r.where.home.empty())
		return {};
	std::vector<fs::path> read{presence_folder(r.where) / "companion-presence-chromium.json",
	    default_host_path(r.s.layout, r.where, false)};
	/* A browser with no profile here reads nothing of ours: its manifest's length is no matter. */
	for (const auto &reg : registrations(r.s, r.where))
		if (!reg.profile.empty())
			read.push_back(reg.file);
	fs::path longest;
	for (const auto &p : read) {
		auto rel = p.lexically_relative(r.where.home);
		if (!rel.empty() && *rel.begin() != ".." && p.native().size() > longest.native().size())
			longest = p;
	}
	if (longest.native().size() < PATH_MAX)
		return {};
	return {home_trouble::too_long,
	    longest.string() + " is " + std::to_string(longest.native().size()) +
	        " bytes long, and the system opens no path of " + std::to_string(PATH_MAX) + " bytes or more",
	    "use a home folder whose path is shorter"};
}

/* Every fix in sec that holds the word is withdrawn: a person acts instead, as advice says. */
void
withdraw_fixes_with(section &sec, const char *word, const std::string &advice)
{
	for (auto &c : sec.checks) {
		if (!c.trouble)
			continue;
		auto &fix = c.trouble->fix;
		bool holds = std::any_of(fix.begin(), fix.end(),
		    [&](const command_line &argv) { return std::find(argv.begin(), argv.end(), word) != argv.end(); });
		if (holds) {
			fix.clear();
			c.trouble->advice = advice;
		}
	}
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
	if (r.bundle && is_transient_location(*r.bundle))
		withdraw_fixes_with(sec, "--app", entry(problem_code::application_transient).advice);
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
	if (!fits_json(host.string()))
		withdraw_fixes_with(sec, "install",
		    "The host would be registered as " + visible(host.string()) +
		        ", which is not valid UTF-8, and a manifest (JSON) holds only UTF-8: install the host "
		        "under a path of UTF-8 names, then register it with install --host PATH");
}

/*
 * Where the host install places would lie on a noexec mount, no fix that
 * puts it there or registers it mends anything: each such problem is the
 * mount's, for a person, however it showed (a manifest missing, a host
 * that cannot start). Offered anyway, each repair would move the host
 * aside and copy it again.
 */
void
never_offer_host_on_noexec_mount(const run &r, section &sec)
{
	auto mount = noexec_mount_of(chosen_on_disk(r));
	if (mount.empty())
		return;
	/* A registration for all users, from a per-user run, puts its host elsewhere: it is judged there. */
	auto places_host = [&](const command_line &argv) {
		std::size_t at = 0;
		bool for_all = !r.s.system_wide && std::find(argv.begin(), argv.end(), "--system") != argv.end();
		return !for_all && (runs_tool_command(argv, "install-host", at) || runs_tool_command(argv, "install", at));
	};
	for (auto &c : sec.checks) {
		if (!c.trouble || std::none_of(c.trouble->fix.begin(), c.trouble->fix.end(), places_host))
			continue;
		auto says = c.trouble->says;
		auto may_say = c.trouble->may_say;
		c.trouble = on_noexec_mount(family::chromium, mount);
		c.trouble->says = says;
		c.trouble->may_say = may_say;
	}
}

/*
 * The planner's rule, over every fix of the section: a fix that would act
 * outside the home and our own folders is not offered. The problem keeps
 * its code; a person acts, told which path and why.
 */
void
never_offer_steps_outside(const run &r, section &sec)
{
	for (auto &c : sec.checks) {
		if (!c.trouble || c.trouble->fix.empty())
			continue;
		if (auto why = r.plan.reaches_outside(c.trouble->fix); !why.empty()) {
			c.trouble->fix.clear();
			c.trouble->advice += " yourself: no command is offered, as " + why;
		}
	}
}

/*
 * The doctor's run: printed to out as it goes (text, or the document at
 * the end with --json), or, with out null, kept whole in keep for repair,
 * which acts on the commands as they were built.
 */
int
examine(const settings &given, std::ostream *out, std::ostream &err, doctor_report *keep)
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
		return unusable_home(s, home_unusable(), out, err, keep);
	if (auto too_long = path_too_long(r); !s.system_wide && too_long.kind != home_trouble::none)
		return unusable_home(s, too_long, out, err, keep);
	const bool printing = out != nullptr && !s.json;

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
		/* Another program's host is not ours to run. */
		bool ours = m.what == manifest_reading::ok && !another_programs(r, f.reg.kind, m.doc);
		auto path = ours ? m.doc.find("path") : m.doc.end();
		if (path == m.doc.end() || !path->is_string() || !fs::path(path->get<std::string>()).is_absolute())
			continue;
		fs::path host = path->get<std::string>();
		auto on_disk = s.system_wide ? with_root(host, r.where) : host;
		if (runnable(on_disk))
			start_ping(r, f.reg.kind, f.reg.file, on_disk);
	}
	/* The host --host names, started as each family would start it. */
	std::vector<given_start> given_starts;
	if (s.host) {
		auto on_disk = chosen_on_disk(r);
		for (auto kind : {family::chromium, family::firefox}) {
			auto f = std::find_if(files.begin(), files.end(), [&](const auto &m) { return m.reg.kind == kind; });
			if (f == files.end() && (kind != family::chromium || !files.empty()))
				continue;
			given_start g{kind, f != files.end() ? f->reg.file : fs::path(), {}};
			if (runnable(on_disk))
				g.started = std::async(std::launch::async, run_host, ping_invocation(r, kind, g.manifest, on_disk));
			given_starts.push_back(std::move(g));
		}
	}
	std::future<safari_companion> safari;
	if (s.layout == platform::macos)
		safari = std::async(std::launch::async, query_safari_companion, r.timeout);

	std::ostringstream unprinted;
	text_report text(out != nullptr ? *out : unprinted);
	auto show = [&](section sec) {
		never_offer_refused_steps(r, sec);
		never_offer_unregistrable_host(r, sec);
		never_offer_host_on_noexec_mount(r, sec);
		never_offer_steps_outside(r, sec);
		if (printing)
			text.checks(sec);
		report.sections.push_back(std::move(sec));
	};
	auto title = [&](const std::string &t, const std::string &note) {
		if (printing)
			text.heading(t, note);
	};

	if (r.bundle) {
		title("Application", r.bundle->string());
		show(check_application(*r.bundle));
	}
	if (s.host) {
		title("Host named by --host", chosen_on_disk(r).string());
		show(check_given_host(r, given_starts));
	}
	for (const auto &f : files) {
		title(joined(f.names), f.reg.file.string());
		show(check_manifest(r, f.reg, joined(f.names), f.keys));
	}
	if (files.empty()) {
		section none{"browsers", "Browsers", "", false, {}, {}};
		auto then = registration_steps(r, {}, {});
		/* The commands quoted in words keep the planner's rule as a fix does. */
		auto after_start = r.plan.reaches_outside(then).empty()
		                       ? ", then: " + fix_text(problem{"", std::nullopt, "", then})
		                       : std::string();
		none.checks.push_back(s.system_wide
		                          ? failed(check_id::browsers_found, "a system-wide registration", "none found",
		                                trouble(problem_code::nothing_registered, then))
		                          : failed(check_id::browsers_found, "a supported browser",
		                                "no profile folder of any supported browser",
		                                person(problem_code::no_browser,
		                                    entry(problem_code::no_browser).advice + after_start)));
		title(none.title, none.note);
		show(none);
	}
	/*
	 * The presence files are each user's own, written by the host as that
	 * user: a run for every user (often root's, under sudo with a user's
	 * HOME) neither judges nor mends them; each user's own doctor does.
	 */
	if (!s.system_wide && !r.where.home.empty()) {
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
	if (keep != nullptr)
		*keep = std::move(report);
	else if (s.json)
		/* A path that is not UTF-8 is shown with U+FFFD, never a failed report. */
		*out << report_json(report).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
	else
		text.finish(report);
	if (out != nullptr)
		out->flush();
	return problems == 0 ? exit_ok : exit_problems;
}

/*
 * Root that cannot take the rights of the home's owner (a process without
 * the right to change its ids) still reports, as root, saying so: the
 * user's hosts are not run then, which the report says too.
 */
void
warn_unless_as_owner(const owner_rights &as_owner, std::ostream &err)
{
	if (!as_owner.refused().empty())
		err << "warning: " << visible(as_owner.refused())
		    << "; judged with root's rights, so a folder that stops that user may pass here: run the doctor as that "
		       "user\n";
}

} // namespace

/* Root in a user's home judges as that user would: see as_owner.h. */
int
doctor(const settings &s, std::ostream &out, std::ostream &err)
{
	owner_rights as_owner(locations_from_environment(s.system_root).home, s.system_wide);
	warn_unless_as_owner(as_owner, err);
	return examine(s, &out, err, nullptr);
}

int
doctor_findings(const settings &s, doctor_report &into, std::ostream &err)
{
	owner_rights as_owner(locations_from_environment(s.system_root).home, s.system_wide);
	warn_unless_as_owner(as_owner, err);
	return examine(s, nullptr, err, &into);
}

} // namespace ravlo_bridge
