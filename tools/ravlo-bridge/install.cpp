/*
 * install, uninstall, install-host and uninstall-host: the files the bridge
 * puts in place. Nothing that is not ours is destroyed: whatever stands at
 * a manifest's path and is not our manifest stays unless --force, which
 * moves it aside as a numbered backup; ids and keys added by an earlier
 * install, or by hand, stay unless removed by name; a manifest that other
 * browsers still read outlives one browser's uninstall; the host's path
 * holds our host or nothing. Each manifest is read, merged and renamed
 * under its folder's lock.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "advice.h"
#include "bundle.h"
#include "commands.h"
#include "doctor_report.h"
#include "firefox_model.h"
#include "fix_plan.h"
#include "folder_lock.h"
#include "host_process.h"
#include "noexec_mount.h"
#include "options.h"
#include "ravlo_app.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

constexpr auto manifest_mode = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read;
constexpr auto host_mode = manifest_mode | fs::perms::owner_exec | fs::perms::group_exec |
                           fs::perms::others_exec;

void
report(std::ostream &out, const std::string &browser, const std::string &what,
    const fs::path &where = {})
{
	char line[64];
	std::snprintf(line, sizeof line, "%-22s ", browser.c_str());
	out << line << visible(what);
	if (!where.empty())
		out << "  " << visible(where.string());
	out << "\n";
}

fs::path
host_to_copy(const settings &s)
{
	if (s.from)
		return fs::absolute(*s.from);
	auto self = own_executable();
	if (!self.empty()) {
		auto sibling = self.parent_path() / "ravlo-native-messaging";
		if (access(sibling.c_str(), X_OK) == 0)
			return sibling;
	}
#ifdef RAVLO_BUILT_HOST
	return RAVLO_BUILT_HOST;
#else
	return {};
#endif
}

/* Why p cannot be a host, or empty when a browser could start it. */
std::string
why_not_runnable(const fs::path &p)
{
	std::error_code ec;
	auto st = fs::status(p, ec);
	if (!fs::exists(st))
		return "does not exist";
	if (!fs::is_regular_file(st))
		return "is not a file";
	if (access(p.c_str(), X_OK) != 0)
		return "is not executable";
	return {};
}

/*
 * Why install-host may not replace, nor uninstall-host remove, what stands
 * at path; empty when nothing does or it is a host of ours, known by
 * the marks in its bytes (is_our_host).
 */
std::string
not_our_host(const fs::path &path)
{
	std::error_code ec;
	auto st = fs::symlink_status(path, ec);
	if (!fs::exists(st))
		return {};
	if (fs::is_directory(st))
		return "is a folder, not the host";
	if (!fs::is_regular_file(st))
		return "is not a file, so not a Ravlo host";
	if (::access(path.c_str(), R_OK) != 0)
		return "cannot be read (" + std::error_code(errno, std::generic_category()).message() +
		       "), so it is not known to be a Ravlo host";
	return is_our_host(path) ? std::string() : "is not a Ravlo host";
}

/* Removes what interrupted writers of file left; says so in the outcome. */
void
sweep(const fs::path &file, std::vector<std::string> &notes)
{
	for (const auto &t : stale_temporaries(file)) {
		std::error_code ec;
		if (fs::remove(t, ec))
			notes.push_back("removed a stale temporary file " + t.string());
	}
}

/* The outcome of putting one manifest in place, or of removing one. */
struct placed {
	enum { written, unchanged, kept, failed, removed, absent } what;
	std::string text;          /* as reported */
	fs::path denied_folder;    /* a folder we may not write: what mends it is said once */
};

/* The folder that a write in folder failed for want of rights, if that was the cause. */
fs::path
denied(const std::error_code &ec, const fs::path &folder)
{
	return is_permission_error(ec) ? folder : fs::path();
}

/*
 * Why the hosts folder cannot be made, with what mends it; empty when it
 * can. A link to nothing is what a dotfile manager leaves when the link's
 * target went: making the target mends it, and keeps the user's link. A
 * file or a looping link where a folder of the path should be is moved
 * aside, never removed.
 */
std::string
folder_trouble(const settings &s, const fs::path &folder)
{
	fix_planner plan(s, locations_from_environment(s.system_root), own_executable().string());
	auto steps = plan.clear_way(folder);
	if (steps.empty())
		return {};
	auto blocked = "cannot create folder: the folder " + folder.string() + " is blocked, as " + what_blocks(folder);
	if (auto why = plan.reaches_outside(steps); !why.empty())
		return blocked + "; no command is offered, as " + why;
	return blocked + "; this mends it: " + shell_line(steps);
}

/* What stands at file, in words, for "kept (...)"; m is what reading it found. */
std::string
what_stands(const fs::path &file, const manifest_read &m)
{
	std::error_code ec;
	auto link = fs::symlink_status(file, ec);
	if (fs::is_symlink(link)) {
		auto target = fs::read_symlink(file, ec).string();
		struct stat st {};
		if (::stat(file.c_str(), &st) != 0)
			return "a link to " + target + (errno == ELOOP ? ", a link that loops" : ", which does not exist");
		if (m.ours())
			return "a link to " + target + ", a manifest of ours that differs from what install writes";
		return "a link to " + target + ", " + m.why_not_ours();
	}
	if (fs::is_directory(link))
		return "a folder";
	if (m.what == manifest_read::unreadable)
		return m.why_not_ours();
	return "not ours: " + m.why_not_ours();
}

/*
 * For a manifest we may not read: the chmod that lets us, when the file
 * (a link's target: chmod follows it) is the user's; else empty, as for a
 * link that loops, which no chmod mends.
 */
std::string
read_access_fix(const fs::path &file)
{
	struct stat st {};
	if (::stat(file.c_str(), &st) != 0 || st.st_uid != ::geteuid())
		return {};
	return shell_line({read_access(file)}) + " lets you read it";
}

/* Ids of leaving that m allows now: those that a removal really takes away. */
void
note_leaving(const nlohmann::json &m, const std::vector<std::string> &leaving, std::set<std::string> &found)
{
	auto before = merged_audience(m, {}, {});
	for (const auto &id : leaving)
		for (const auto *ids : {&before.extension_ids, &before.firefox_extension_ids})
			if (std::find(ids->begin(), ids->end(), id) != ids->end())
				found.insert(id);
}

placed
place_manifest(const settings &s, family kind, const fs::path &file, const fs::path &host,
    std::vector<std::string> &notes, std::set<std::string> &leaving_found)
{
	const auto folder = file.parent_path();
	if (auto trouble = folder_trouble(s, folder); !trouble.empty())
		return {placed::failed, "failed (" + trouble + ")", {}};
	if (auto ec = make_folders(folder))
		return {placed::failed, "failed (cannot create folder: " + ec.message() + ")", denied(ec, folder)};
	/* Held across the read, the merge and the rename: runs at once take turns. */
	folder_lock lock(folder);
	if (lock.error())
		return {placed::failed, "failed (cannot lock " + folder.string() + ": " + lock.error().message() + ")",
		    denied(lock.error(), folder)};
	sweep(file, notes);

	auto m = load_manifest(file);
	std::error_code ec;
	const bool link = fs::is_symlink(fs::symlink_status(file, ec));
	std::string text;
	std::string backup_note;
	if (m.ours()) {
		note_leaving(m.json, s.leaving, leaving_found);
		text = manifest_text(kind, host, merged_audience(m.json, s.who, s.leaving), m.json);
		/* A link of a dotfile manager: what it leads to is the user's to change. */
		if (link && read_bytes(file, manifest_size_limit) == text)
			return {placed::unchanged, "unchanged", {}};
		if (link && !s.force)
			return {placed::kept, "kept (" + what_stands(file, m) + "; --force replaces the link with a file, "
			                      "keeping the link as a backup)", {}};
	} else {
		text = manifest_text(kind, host, merged_audience(nlohmann::json::object(), s.who, s.leaving));
		if (m.what == manifest_read::unreadable && !s.force) {
			auto fix = read_access_fix(file);
			return {placed::kept,
			    "kept (" + what_stands(file, m) + "; " + (fix.empty() ? "" : fix + ", or ") + "--force moves it aside)",
			    {}};
		}
		if (m.what != manifest_read::absent && !s.force)
			return {placed::kept, "kept (" + what_stands(file, m) + "; --force moves it aside, keeping it as a backup)",
			    {}};
	}
	/* Keys a user added that Firefox refuses go, but never silently: the file they were in stays as a backup. */
	std::vector<std::string> refused_keys;
	if (kind == family::firefox && m.ours())
		refused_keys = firefox_unknown_keys(m.json);
	try {
		if (link || (!m.ours() && m.what != manifest_read::absent))
			backup_note = "; what stood there is now " + move_aside(file).string();
		else if (!refused_keys.empty())
			backup_note = "; Firefox refuses " + joined(refused_keys) + ", so the manifest that held " +
			              (refused_keys.size() == 1 ? "it" : "them") + " is now " + move_aside(file).string();
		auto outcome = write_file_atomically(file, text, manifest_mode);
		if (outcome == write_outcome::unchanged)
			return {placed::unchanged, "unchanged", {}};
		return {placed::written, "written" + backup_note, {}};
	} catch (const std::system_error &e) {
		return {placed::failed, std::string("failed (") + e.what() + ")", denied(e.code(), folder)};
	}
}

/* What mends the folders we were not allowed to write, said once for the run. */
void
explain_denial(const settings &s, const std::string &command, const std::vector<fs::path> &folders,
    std::ostream &err)
{
	if (s.system_wide) {
		err << "error: writing the system-wide folders needs administrator rights: run it again with "
		       "sudo (sudo "
		    << advised_command(command, s) << "), or register the host for yourself alone with --user\n";
		return;
	}
	fix_planner plan(s, locations_from_environment(s.system_root), own_executable().string());
	/* A folder must be searchable as well as writable to create a file in it. */
	for (auto f : folders) {
		/* Where folders were to be made, the one refused is the nearest that is there. */
		std::error_code ec;
		while (!f.empty() && f != f.parent_path() && !fs::exists(fs::symlink_status(f, ec)))
			f = f.parent_path();
		struct stat st {};
		if (auto why = plan.reaches_outside(writable_steps(f, true)); !why.empty())
			err << "error: the folder " << visible(f.string()) << " is not writable, and no command is offered, as " << why
			    << "\n";
		else if (::stat(f.c_str(), &st) == 0 && st.st_uid == ::geteuid())
			err << "error: the folder " << visible(f.string()) << " is yours but not writable: "
			    << shell_line(writable_steps(f, true)) << " mends it\n";
		else
			err << "error: the folder " << visible(f.string())
			    << " belongs to another user; ask them or an administrator to make it yours: "
			    << shell_line(writable_steps(f, true)) << "\n";
	}
}

/* Every browser's registrations, not only those --browser named. */
std::vector<registration>
every_registration(const settings &s, const locations &where)
{
	settings all = s;
	all.browsers.clear();
	return registrations(all, where);
}

/* The browsers, not named, that read file too; empty when none does. */
std::string
others_reading(const settings &s, const std::vector<registration> &every, const fs::path &file)
{
	if (s.browsers.empty())
		return {};
	std::string names;
	for (const auto &r : every)
		if (r.file == file && std::find(s.browsers.begin(), s.browsers.end(), r.reader->key) == s.browsers.end())
			names += (names.empty() ? "" : ", ") + r.name;
	return names;
}

void
add_folder(std::vector<fs::path> &folders, const fs::path &folder)
{
	if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
		folders.push_back(folder);
}

int
status_of(bool left_undone, const std::vector<fs::path> &denied_folders)
{
	return !denied_folders.empty() ? exit_no_permission : left_undone ? exit_problems : exit_ok;
}

} // namespace

std::optional<fs::path>
application_bundle(const settings &s)
{
	if (s.app)
		return fs::absolute(*s.app).lexically_normal();
	return enclosing_bundle(own_executable());
}

fs::path
chosen_host(const settings &s, const locations &where)
{
	if (s.host)
		return fs::absolute(*s.host).lexically_normal();
	if (auto bundle = application_bundle(s))
		return bundled_host(*bundle);
	return default_host_path(s.layout, where, s.system_wide);
}

std::vector<const browser *>
chosen_browsers(const settings &s)
{
	std::vector<const browser *> chosen;
	for (const auto &b : browsers_for(s.layout))
		if (s.browsers.empty() || std::find(s.browsers.begin(), s.browsers.end(), b.key) != s.browsers.end())
			chosen.push_back(&b);
	return chosen;
}

std::vector<registration>
registrations(const settings &s, const locations &where)
{
	static const browser own_data_dir{"", "--user-data-dir", family::chromium, {}, {}, ""};
	std::vector<registration> all;
	if (s.user_data_dir) {
		auto dir = fs::absolute(*s.user_data_dir).lexically_normal();
		std::error_code ec;
		all.push_back({&own_data_dir, own_data_dir.name, family::chromium,
		    dir / "NativeMessagingHosts" / manifest_file_name, fs::is_directory(dir, ec) ? dir : fs::path()});
		return all;
	}
	for (const auto *b : chosen_browsers(s)) {
		if (s.system_wide) {
			auto folder = system_hosts_folder(*b, where);
			all.push_back({b, b->name, b->kind, folder.empty() ? fs::path() : folder / manifest_file_name, {}});
		} else {
			all.push_back({b, b->name, b->kind, user_hosts_folder(*b, where) / manifest_file_name,
			    existing_profile(*b, where)});
		}
	}
	return all;
}

int
install(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	auto host = chosen_host(s, where);
	auto on_disk = s.system_wide ? with_root(host, where) : host;
	/* Started from a disk image or a translocated copy, the application must not
	 * replace a lasting registration with a path that vanishes. */
	if (!s.host && application_bundle(s) && is_transient_location(host)) {
		err << "error: Ravlo runs from " << visible(application_bundle(s)->string())
		    << ", a disk image or translocated copy whose path vanishes; nothing was registered. "
		       "Move Ravlo to /Applications and open it from there\n";
		return exit_problems;
	}
	if (auto why = why_not_runnable(on_disk); !why.empty() && !noexec_mount_of(on_disk).empty()) {
		/* No copy or mode lets it start there: advising install-host again would never mend it. */
		err << "error: the host " << on_disk.string() << " " << why << ": it lies on "
		    << noexec_mount_of(on_disk).string()
		    << ", mounted noexec, where no program can start; nothing was registered. Have it mounted without "
		       "noexec, or keep the host on another file system (install-host --host PATH, then install --host "
		       "PATH)\n";
		return exit_no_input;
	} else if (!why.empty()) {
		/* install-host takes no --app: the bundle's host is named by its path. */
		settings put = s;
		if (s.app) {
			put.host = host;
			put.app.reset();
		}
		err << "error: the host " << visible(on_disk.string()) << " " << why
		    << "; nothing was registered. Put it there and register it: " << advised_command("install-host", put)
		    << " && " << advised_command("install", s) << "\n";
		return exit_no_input;
	}
	if (!fits_json(host.string())) {
		err << "error: the host's path " << visible(host.string())
		    << " is not valid UTF-8, and a manifest (JSON) can hold only UTF-8; nothing was registered. "
		       "Install the host under a path of UTF-8 names and pass it with --host PATH\n";
		return exit_bad_data;
	}

	/* Silent when nothing changes: the application runs this at every start. */
	std::ostringstream lines;
	std::vector<std::string> notes;
	std::vector<fs::path> denied_folders;
	std::set<std::string> leaving_found;
	bool changed = false, undone = false, any_profile = false;
	for (const auto &r : registrations(s, where)) {
		if (s.system_wide && r.file.empty()) {
			report(lines, r.name, "skipped (no system-wide folder)");
			continue;
		}
		if (s.user_data_dir && r.profile.empty()) {
			/* Named by the user, so its absence is a mistake, not a browser not used yet. */
			std::error_code ec;
			auto dir = fs::absolute(*s.user_data_dir);
			report(lines, r.name, fs::exists(dir, ec) ? "failed (not a folder)" : "failed (no such folder)", dir);
			changed = undone = true;
			continue;
		}
		if (!s.system_wide && r.profile.empty()) {
			report(lines, r.name, "skipped (no profile folder yet)", resolve(r.reader->profiles[0], where));
			continue;
		}
		any_profile = true;
		auto p = place_manifest(s, r.kind, r.file, host, notes, leaving_found);
		report(lines, r.name, p.text, r.file);
		changed = changed || p.what != placed::unchanged;
		add_folder(denied_folders, p.denied_folder);
		undone = undone || p.what == placed::failed || p.what == placed::kept;
	}
	for (const auto &id : s.leaving)
		if (!leaving_found.count(id) && any_profile)
			notes.push_back(id + " was not allowed by any manifest here; there was nothing to remove");
	if (!s.system_wide && !any_profile && !undone) {
		out << "no profile folder of " << (s.browsers.empty() ? "a supported browser" : "the browsers named")
		    << " was found, so nothing was registered; start the browser once, then run this again\n";
		return exit_ok;
	}
	if (changed || !notes.empty()) {
		out << lines.str();
		for (const auto &n : notes)
			out << visible(n) << "\n";
	}
	if (!denied_folders.empty())
		explain_denial(s, "install", denied_folders, err);
	return status_of(undone, denied_folders);
}

int
uninstall(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	const auto every = every_registration(s, where);
	std::vector<fs::path> denied_folders;
	bool undone = false;
	for (const auto &r : registrations(s, where)) {
		if (r.file.empty()) {
			report(out, r.name, "absent (no system-wide folder)");
			continue;
		}
		const auto folder = r.file.parent_path();
		std::error_code ec;
		if (!fs::exists(fs::symlink_status(r.file, ec))) {
			/* A folder we may not look into hides the manifest: that is no "absent". */
			if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
				report(out, r.name, "failed (cannot look: " + ec.message() + ")", r.file);
				if (is_permission_error(ec))
					add_folder(denied_folders, folder);
				undone = true;
				continue;
			}
			report(out, r.name, "absent");
			continue;
		}
		folder_lock lock(folder);
		std::vector<std::string> notes;
		sweep(r.file, notes);
		for (const auto &n : notes)
			out << visible(n) << "\n";
		auto m = load_manifest(r.file);
		if (m.what == manifest_read::absent) {
			report(out, r.name, "absent");
			continue;
		}
		if (!m.ours()) {
			auto fix = m.what == manifest_read::unreadable ? read_access_fix(r.file) : std::string();
			report(out, r.name, "kept (" + what_stands(r.file, m) + (fix.empty() ? "" : "; " + fix) + ")", r.file);
			undone = true;
			continue;
		}
		if (auto others = others_reading(s, every, r.file); !others.empty()) {
			report(out, r.name, "kept (shared with " + others + ", not named; uninstall them too to remove it)",
			    r.file);
			continue;
		}
		if (!fs::remove(r.file, ec) || ec) {
			report(out, r.name, "failed (" + ec.message() + ")", r.file);
			if (is_permission_error(ec))
				add_folder(denied_folders, folder);
			undone = true;
			continue;
		}
		report(out, r.name, "removed", r.file);
	}
	if (!denied_folders.empty())
		explain_denial(s, "uninstall", denied_folders, err);
	return status_of(undone, denied_folders);
}

int
install_host(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	auto source = host_to_copy(s);
	if (source.empty() || !why_not_runnable(source).empty()) {
		err << "error: no built host to copy" << (source.empty() ? "" : " at " + visible(source.string()))
		    << "; build it first or pass --from PATH\n";
		return exit_no_input;
	}
	auto target = chosen_host(s, where);
	if (s.system_wide)
		target = with_root(target, where);
	auto bytes = read_bytes(source);
	if (!bytes) {
		err << "error: cannot read " << visible(source.string()) << "\n";
		return exit_no_input;
	}
	if (auto why = not_our_host(target); !why.empty()) {
		err << "error: " << visible(target.string()) << " " << why << "; left in place. "
		    << (fs::is_directory(target) ? "--host names the host's file itself, for instance " +
		                                       visible_shell_word((target / "ravlo-native-messaging").string())
		                                 : "Move it away yourself, or name another path with --host PATH")
		    << "\n";
		return exit_problems;
	}
	if (auto ec = make_folders(target.parent_path())) {
		err << "error: cannot create " << visible(target.parent_path().string()) << ": " << ec.message() << "\n";
		if (is_permission_error(ec)) {
			explain_denial(s, "install-host", {target.parent_path()}, err);
			return exit_no_permission;
		}
		return exit_problems;
	}
	std::vector<std::string> notes;
	sweep(target, notes);
	for (const auto &n : notes)
		out << visible(n) << "\n";
	try {
		auto outcome = write_file_atomically(target, *bytes, host_mode);
		out << "host " << (outcome == write_outcome::written ? "written" : "unchanged") << "  "
		    << visible(target.string()) << "\n";
	} catch (const std::system_error &e) {
		err << "error: " << visible(e.what()) << "\n";
		if (is_permission_error(e.code())) {
			explain_denial(s, "install-host", {target.parent_path()}, err);
			return exit_no_permission;
		}
		return exit_problems;
	}
	return exit_ok;
}

int
uninstall_host(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	if (!s.host && application_bundle(s)) {
		err << "error: the host belongs to the application bundle " << visible(application_bundle(s)->string())
		    << "; it goes when the application goes\n";
		return exit_problems;
	}
	auto target = chosen_host(s, where);
	if (s.system_wide)
		target = with_root(target, where);
	std::vector<std::string> notes;
	sweep(target, notes);
	for (const auto &n : notes)
		out << visible(n) << "\n";
	std::error_code ec;
	if (!fs::exists(fs::symlink_status(target, ec))) {
		out << "host absent  " << visible(target.string()) << "\n";
		return exit_ok;
	}
	if (auto why = not_our_host(target); !why.empty()) {
		err << "error: " << visible(target.string()) << " " << why << "; left in place\n";
		return exit_problems;
	}
	if (!fs::remove(target, ec)) {
		err << "error: cannot remove " << visible(target.string()) << ": " << ec.message() << "\n";
		if (is_permission_error(ec)) {
			explain_denial(s, "uninstall-host", {target.parent_path()}, err);
			return exit_no_permission;
		}
		return exit_problems;
	}
	out << "host removed  " << visible(target.string()) << "\n";
	return exit_ok;
}

} // namespace ravlo_bridge
