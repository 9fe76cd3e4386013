/* The planner of every command the tool prints: see fix_plan.h. */
#include "fix_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include "advice.h"
#include "as_owner.h"
#include "manifest.h"
#include "options.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* The nearest folder of p, or p itself, that exists. */
fs::path
nearest_existing(fs::path p)
{
	std::error_code ec;
	while (!p.empty() && !fs::exists(p, ec) && p != p.parent_path())
		p = p.parent_path();
	return p;
}

/*
 * The deepest part of folder's path that is there at all (st: its lstat);
 * what lies below it install creates. Empty when only the root is.
 */
fs::path
deepest_present(const fs::path &folder, struct stat &st)
{
	fs::path p = folder;
	while (!p.empty() && p != p.parent_path() && ::lstat(p.c_str(), &st) != 0)
		p = p.parent_path();
	return p.empty() || p == p.parent_path() ? fs::path() : p;
}

std::string
full(const fs::path &p)
{
	return fs::absolute(p).lexically_normal().string();
}

fix_step
with_sudo(bool sudo, fix_step argv)
{
	if (sudo)
		argv.insert(argv.begin(), "sudo");
	return argv;
}

bool
takes(const std::string &command, const char *option)
{
	const auto &table = command_table();
	auto k = std::find_if(table.begin(), table.end(), [&](const command_spec &c) { return command == c.name; });
	return k != table.end() &&
	       std::any_of(k->options.begin(), k->options.end(), [&](const char *o) { return std::string(o) == option; });
}

} // namespace

std::vector<std::string>
moved_folders_environment(const locations &where)
{
	/* The variables the tool reads to place files, with where a shell without them puts those files. */
	const std::pair<const char *, fs::path> moved[] = {
	    {"XDG_CONFIG_HOME", where.home / ".config"}, {"XDG_DATA_HOME", where.home / ".local/share"}};
	std::vector<std::string> carried;
	if (where.home.empty())
		return carried;
	for (const auto &[name, fallback] : moved) {
		const char *v = std::getenv(name);
		/* A relative value is ignored by the tool, as by a shell that lacks it. */
		if (v != nullptr && *v == '/' && fs::path(v).lexically_normal() != fallback.lexically_normal())
			carried.push_back(std::string(name) + "=" + v);
	}
	return carried;
}

fix_planner::fix_planner(const settings &s, locations where, std::string self)
    : s_(s), where_(std::move(where)), self_(self.empty() ? "ravlo-bridge" : std::move(self))
{
}

bool
fix_planner::needs_sudo(const fs::path &target) const
{
	if (!s_.system_wide || ::geteuid() == 0)
		return false;
	return !can(nearest_existing(target), W_OK);
}

fix_step
fix_planner::tool(bool sudo, const std::vector<std::string> &args) const
{
	fix_step argv;
	if (sudo)
		argv.push_back("sudo");
	/* System-wide folders are the same for every user's shell. */
	auto carried = s_.system_wide ? std::vector<std::string>() : moved_folders_environment(where_);
	if (!carried.empty()) {
		argv.push_back("env");
		argv.insert(argv.end(), carried.begin(), carried.end());
	}
	argv.push_back(self_);
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

std::vector<std::string>
fix_planner::where_options() const
{
	std::vector<std::string> o;
	if (s_.system_wide)
		o.push_back("--system");
	if (!s_.system_root.empty())
		o.insert(o.end(), {"--root", s_.system_root.string()});
	if (s_.layout != current_platform())
		o.insert(o.end(), {"--layout", s_.layout == platform::macos ? "macos" : "linux"});
	return o;
}

fix_step
fix_planner::install(const std::vector<std::string> &browsers, bool force, bool system_wide) const
{
	std::vector<std::string> a{"install"};
	if (system_wide && !s_.system_wide)
		a.push_back("--system");
	auto w = where_options();
	a.insert(a.end(), w.begin(), w.end());
	if (s_.host)
		a.insert(a.end(), {"--host", full(*s_.host)});
	else if (s_.app)
		a.insert(a.end(), {"--app", full(*s_.app)});
	if (s_.user_data_dir && !system_wide)
		a.insert(a.end(), {"--user-data-dir", full(*s_.user_data_dir)});
	const auto &named = !s_.browsers.empty() || !force ? s_.browsers : browsers;
	if (!s_.user_data_dir || system_wide)
		for (const auto &b : named)
			a.insert(a.end(), {"--browser", b});
	for (const auto &id : s_.who.extension_ids)
		a.insert(a.end(), {"--extension-id", id});
	for (const auto &id : s_.who.firefox_extension_ids)
		a.insert(a.end(), {"--firefox-extension-id", id});
	if (force)
		a.push_back("--force");
	bool sudo = (system_wide && ::geteuid() != 0) ||
	            needs_sudo(where_.system_root.empty() ? fs::path("/etc") : where_.system_root);
	return tool(sudo, a);
}

fix_step
fix_planner::install_host(bool sudo) const
{
	std::vector<std::string> a{"install-host"};
	auto w = where_options();
	a.insert(a.end(), w.begin(), w.end());
	/* install-host takes no --app: the bundle's host is named by its path. */
	if (s_.host || s_.app)
		a.insert(a.end(), {"--host", full(chosen_host(s_, where_))});
	return tool(sudo, a);
}

fix_step
fix_planner::again(const std::string &command) const
{
	std::vector<std::string> a{command};
	auto add = [&](const char *option, const std::string &value = {}) {
		if (!takes(command, option))
			return;
		a.push_back(option);
		if (!value.empty())
			a.push_back(value);
	};
	if (s_.system_wide)
		add("--system");
	if (!s_.system_root.empty())
		add("--root", s_.system_root.string());
	if (s_.layout != current_platform())
		add("--layout", s_.layout == platform::macos ? "macos" : "linux");
	if (s_.host)
		add("--host", full(*s_.host));
	if (s_.app)
		add("--app", full(*s_.app));
	if (s_.from)
		add("--from", full(*s_.from));
	for (const auto &b : s_.browsers)
		add("--browser", b);
	if (s_.user_data_dir)
		add("--user-data-dir", full(*s_.user_data_dir));
	for (const auto &id : s_.who.extension_ids)
		add("--extension-id", id);
	for (const auto &id : s_.who.firefox_extension_ids)
		add("--firefox-extension-id", id);
	if (s_.timeout)
		add("--timeout", std::to_string(s_.timeout->count() / 1000));
	return tool(false, a);
}

fix_step
fix_planner::move_aside(const fs::path &p, const std::string &suffix) const
{
	auto key = std::make_pair(p, suffix);
	auto planned = moves_.find(key);
	if (planned == moves_.end()) {
		/* Free on disk, and not promised to another move of this plan. */
		fs::path to;
		std::error_code ec;
		for (int n = 0;; n++) {
			to = p;
			to += n == 0 ? suffix : suffix + "." + std::to_string(n);
			if (claimed_.count(to) == 0 && !fs::exists(fs::symlink_status(to, ec)))
				break;
		}
		planned = moves_.emplace(key, to).first;
		claimed_.insert(to);
	}
	return with_sudo(needs_sudo(p), {self_, "move-aside", p.string(), planned->second.string()});
}

std::vector<fix_step>
fix_planner::clear_way(const fs::path &folder) const
{
	struct stat st {};
	auto p = deepest_present(folder, st);
	if (p.empty() || S_ISDIR(st.st_mode))
		return {};
	if (S_ISLNK(st.st_mode)) {
		struct stat to {};
		if (::stat(p.c_str(), &to) == 0) {
			if (S_ISDIR(to.st_mode))
				return {};
			return {move_aside(p, ".old")};
		}
		/* A link that loops back on itself promises nothing. */
		if (errno == ELOOP)
			return {move_aside(p, ".old")};
		/* A folder kept elsewhere and linked here (a dotfile manager's): make what the link promises. */
		std::error_code ec;
		auto target = fs::read_symlink(p, ec);
		if (target.is_relative())
			target = p.parent_path() / target;
		return {with_sudo(needs_sudo(target), {"mkdir", "-p", target.lexically_normal().string()})};
	}
	/* A file where a folder of the path should be: kept, under a name of its own. */
	return {move_aside(p, ".old")};
}

std::vector<fix_step>
fix_planner::writable(const fs::path &folder, bool tree) const
{
	return writable_steps(folder, tree);
}

fix_step
fix_planner::make_folder(const fs::path &folder) const
{
	return with_sudo(needs_sudo(folder), {"mkdir", "-p", folder.string()});
}

fix_step
fix_planner::chmod(const std::string &mode, const fs::path &p, bool sudo) const
{
	return with_sudo(sudo, {"chmod", mode, p.string()});
}

fix_step
fix_planner::give_back(const std::string &owner, const fs::path &p, bool tree, bool sudo) const
{
	fix_step chown{"chown"};
	if (tree)
		chown.push_back("-R");
	chown.insert(chown.end(), {owner, p.string()});
	return with_sudo(sudo, chown);
}

fix_step
fix_planner::remove_temporaries(const std::vector<fs::path> &left, bool sudo) const
{
	fix_step rm{"rm"};
	for (const auto &t : left)
		rm.push_back(t.string());
	return with_sudo(sudo, rm);
}

fix_step
fix_planner::remove_leftovers(const fs::path &presence_folder) const
{
	return tool(false, {"remove-leftovers", presence_folder.string()});
}

bool
runs_tool_command(const fix_step &argv, const char *command, std::size_t &at)
{
	std::size_t i = 0;
	if (i < argv.size() && argv[i] == "sudo")
		i++;
	if (i < argv.size() && argv[i] == "env")
		for (i++; i < argv.size() && argv[i].find('=') != std::string::npos; i++)
			;
	/* The word after the program: argv[i] is the tool, by whatever path it was named. */
	at = i + 1;
	return at < argv.size() && argv[at] == command;
}

std::vector<fix_step>
writable_steps(const fs::path &folder, bool tree)
{
	struct stat st {};
	if (::stat(folder.c_str(), &st) != 0 || st.st_uid == ::geteuid())
		return {{"chmod", "u+rwx", folder.string()}};
	std::vector<std::string> chown{"sudo", "chown"};
	if (tree)
		chown.push_back("-R");
	chown.insert(chown.end(), {user_name(::geteuid()), folder.string()});
	std::vector<fix_step> steps{chown};
	if ((st.st_mode & S_IRWXU) != S_IRWXU)
		steps.push_back({"chmod", "u+rwx", folder.string()});
	return steps;
}

fix_step
read_access(const fs::path &file)
{
	return {"chmod", "u+rw", file.string()};
}


/* Which part of folder's path stands in the way of it, in words; empty when none does. */
std::string
what_blocks(const fs::path &folder)
{
	struct stat st {};
	auto p = deepest_present(folder, st);
	if (p.empty() || S_ISDIR(st.st_mode))
		return {};
	struct stat to {};
	if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &to) == 0 && S_ISDIR(to.st_mode))
		return {};
	if (S_ISLNK(st.st_mode))
		return p.string() + (errno == ELOOP ? " is a link that loops" : " links to nothing");
	return p.string() + " is a file, not a folder";
}

std::string
uncarried_in_json(const std::vector<fix_step> &fix)
{
	for (const auto &argv : fix)
		for (const auto &word : argv)
			if (!fits_json(word))
				return "the fix names " + visible(word) +
				       ", which is not valid UTF-8: JSON cannot carry it exactly, so it is printed only by "
				       "the text report (run the doctor without --json)";
	return {};
}

} // namespace ravlo_bridge
