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

/* p absolute, without "." or ".." or a trailing slash; links left as they are. */
fs::path
plain(const fs::path &p)
{
	auto n = fs::absolute(p).lexically_normal();
	return n.has_filename() || n == n.root_path() ? n : n.parent_path();
}

/* p where the system finds it: every link on its way followed, and its own name too unless last is false. */
fs::path
real(const fs::path &p, bool last)
{
	std::error_code ec;
	auto n = plain(p);
	if (last) {
		auto c = fs::weakly_canonical(n, ec);
		if (!ec)
			return c;
	}
	if (n == n.root_path())
		return n;
	auto parent = fs::weakly_canonical(n.parent_path(), ec);
	return ec ? n : parent / n.filename();
}

/* Whether p is folder or lies below it; strictly: below it only. */
bool
within(const fs::path &p, const fs::path &folder, bool strictly)
{
	if (folder.empty())
		return false;
	auto rel = p.lexically_relative(folder);
	if (rel.empty() || *rel.begin() == "..")
		return false;
	return !(strictly && rel == ".");
}

/*
 * What one step would act on, and how, read as the program it runs acts;
 * self is the tool. An empty mkdir harms nothing: it is made where the
 * fix's own path (or a link of the user's) leads. A step of another
 * program is not judged but refused, in unknown.
 */
std::vector<std::pair<step_act, fs::path>>
acts_of(const fix_step &argv, const std::string &self, std::string &unknown)
{
	std::size_t i = 0;
	if (i < argv.size() && argv[i] == "sudo")
		i++;
	if (i < argv.size() && argv[i] == "env")
		for (i++; i < argv.size() && argv[i].find('=') != std::string::npos; i++)
			;
	std::vector<std::pair<step_act, fs::path>> acts;
	if (i >= argv.size()) {
		unknown = "a step names no program";
		return acts;
	}
	const std::string &program = argv[i];
	std::vector<std::string> words(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
	/* Every word but the options known here is a path, after skip words (a mode, an owner). */
	auto operands = [&](std::size_t skip, step_act a) {
		static const std::set<std::string> options{"-R", "-r", "-f", "-h", "-P", "--"};
		bool tree = std::find(words.begin(), words.end(), "-R") != words.end() ||
		            std::find(words.begin(), words.end(), "-r") != words.end();
		std::size_t seen = 0;
		for (const auto &w : words)
			if (options.count(w) == 0 && seen++ >= skip)
				acts.emplace_back(a == step_act::change && tree ? step_act::hand_tree : a, w);
	};
	auto value = [&](const char *option) {
		auto at = std::find(words.begin(), words.end(), option);
		return at != words.end() && at + 1 != words.end() ? std::optional<fs::path>(*(at + 1)) : std::nullopt;
	};
	bool tool = program == self && !words.empty();
	if (program == "mkdir") {
	} else if (program == "chmod" || program == "chown") {
		operands(1, step_act::change);
	} else if (program == "rm" || program == "mv") {
		operands(0, step_act::move);
	} else if (tool && (words[0] == "move-aside" || words[0] == "remove-leftovers")) {
		words.erase(words.begin());
		operands(0, step_act::move);
	} else if (tool && (words[0] == "install" || words[0] == "install-host")) {
		/* What the tool writes: the host where --host puts it, the manifest in --user-data-dir's folder. */
		bool system_wide = std::find(words.begin(), words.end(), "--system") != words.end();
		auto root = value("--root");
		if (auto host = value("--host"); host && words[0] == "install-host")
			acts.emplace_back(step_act::write, system_wide && root ? *root / fs::absolute(*host).relative_path() : *host);
		if (auto dir = value("--user-data-dir"))
			acts.emplace_back(step_act::write, *dir / "NativeMessagingHosts");
	} else {
		unknown = "a step runs " + program + ", which no fix of ours runs";
	}
	return acts;
}

/* What a step does, in words, for the advice that replaces it. */
std::string
doing(step_act a, const fs::path &p)
{
	switch (a) {
	case step_act::change: return "change the owner or mode of " + p.string();
	case step_act::hand_tree: return "hand all of " + p.string() + " to another owner";
	case step_act::move: return "move or remove " + p.string();
	case step_act::write: return "write " + p.string();
	}
	return "act on " + p.string();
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

const std::vector<fs::path> &
fix_planner::our_folders() const
{
	if (ours_)
		return *ours_;
	std::vector<fs::path> named;
	/* A staging tree is a package's, not the system: "/" would be every folder there is. */
	if (!where_.system_root.empty() && plain(where_.system_root) != plain("/"))
		named.push_back(where_.system_root);
	named.push_back(with_root(default_host_path(s_.layout, where_, true), where_).parent_path());
	if (s_.app)
		named.push_back(*s_.app);
	for (const auto &b : browsers_for(s_.layout)) {
		if (auto f = system_hosts_folder(b, where_); !f.empty())
			named.push_back(f);
		if (!where_.home.empty())
			named.push_back(user_hosts_folder(b, where_));
	}
	if (!where_.home.empty()) {
		named.push_back(default_host_path(s_.layout, where_, false).parent_path());
		named.push_back(presence_folder(where_));
	}
	/* A folder a browser ran with holds its Local State: "/" or "/usr" never does. */
	std::error_code ec;
	if (s_.user_data_dir && fs::is_regular_file(*s_.user_data_dir / "Local State", ec))
		named.push_back(*s_.user_data_dir / "NativeMessagingHosts");
	/* Each by its name and by where links take it, found once for every step judged. */
	std::vector<fs::path> ours;
	for (const auto &f : named)
		ours.insert(ours.end(), {plain(f), real(f, true)});
	ours_ = std::move(ours);
	return *ours_;
}

bool
fix_planner::may_act(step_act a, const fs::path &p) const
{
	std::vector<fs::path> home;
	if (!where_.home.empty())
		home = {plain(where_.home), real(where_.home, true)};
	/* The home itself is never moved, written over or handed away whole; its mode is the user's. */
	auto inside = [&](const fs::path &at) {
		return std::any_of(home.begin(), home.end(), [&](const fs::path &h) { return within(at, h, a != step_act::change); }) ||
		       std::any_of(our_folders().begin(), our_folders().end(), [&](const fs::path &f) { return within(at, f, false); });
	};
	/* Both the name and what it leads to: a link in the home may lead to /usr. A move takes the link itself. */
	return inside(plain(p)) && inside(real(p, a != step_act::move));
}

std::string
fix_planner::reaches_outside(const std::vector<fix_step> &steps) const
{
	for (const auto &argv : steps) {
		std::string unknown;
		for (const auto &[a, p] : acts_of(argv, self_, unknown))
			if (!may_act(a, p))
				return "it would " + doing(a, plain(p)) +
				       ", and a fix acts only below your home and in the folders that Ravlo's registration makes";
		if (!unknown.empty())
			return unknown;
	}
	return {};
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
