/*
 * The one place that turns a failure into the commands that mend it. The
 * doctor's fixes, install's and install-host's advice and the option
 * parser's advice are all built here, so that the same failure gets the
 * same command wherever it is printed, and every command keeps the same
 * promises: it names the tool as it was run, with the options in use and
 * the environment that moved folders; a move aside never overwrites an
 * earlier one; a step the tool would refuse is never offered; nothing
 * outside the user's home and our own folders is touched.
 */
#ifndef RAVLO_BRIDGE_FIX_PLAN_H
#define RAVLO_BRIDGE_FIX_PLAN_H

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace ravlo_bridge {

/* One command of a fix, argv[0] first, run without a shell. */
using fix_step = std::vector<std::string>;

/* What a step does to a path, for the rule of where fixes act (see reaches_outside). */
enum class step_act {
	change,      /* chmod, chown of one name: the home itself may be changed */
	hand_tree,   /* chown -R: a whole tree */
	move,        /* moved aside or removed: the name itself, wherever a link there leads */
	write,       /* the tool writes a file there */
};

/*
 * The variables that moved our folders from where a bare shell would put
 * them, as NAME=VALUE: pasted into a shell without them, a command would
 * work on other folders than the ones that were checked.
 */
std::vector<std::string> moved_folders_environment(const locations &where);

class fix_planner {
public:
	fix_planner(const settings &s, locations where, std::string self);

	const settings &options() const { return s_; }
	const locations &where() const { return where_; }

	/* Whether writing target needs an administrator: system-wide, unless the staging tree is ours. */
	bool needs_sudo(const std::filesystem::path &target) const;

	/* The tool with args, under sudo when asked, with the moved folders' variables carried. */
	fix_step tool(bool sudo, const std::vector<std::string> &args) const;

	/* --system, --root, --layout when it is not this system's. */
	std::vector<std::string> where_options() const;

	/* install with the options in use; --force only for the browsers it is meant for. */
	fix_step install(const std::vector<std::string> &browsers = {}, bool force = false,
	    bool system_wide = false) const;

	/* install-host for the host that install points manifests at, wherever the layout puts it. */
	fix_step install_host(bool sudo) const;

	/* command as a user would type it again, with those of the options in use that it takes. */
	fix_step again(const std::string &command) const;

	/*
	 * p moved to a name beside it that nothing holds yet, by the tool's own
	 * move-aside, which fails rather than replace it. One plan never gives
	 * two moves one name; the same move planned twice is the same step.
	 */
	fix_step move_aside(const std::filesystem::path &p, const std::string &suffix) const;

	/*
	 * What stands in the way of creating folder: a file where a folder of
	 * its path should be is moved aside; a link that loops is moved aside;
	 * a link to nothing gets the folder it promises. Empty when nothing does.
	 */
	std::vector<fix_step> clear_way(const std::filesystem::path &folder) const;

	/* What gives this user rwx on folder (with its tree when tree). */
	std::vector<fix_step> writable(const std::filesystem::path &folder, bool tree) const;

	/* mkdir -p folder, as an administrator where the folder is theirs to make. */
	fix_step make_folder(const std::filesystem::path &folder) const;

	/* chmod mode p; sudo where p is not this user's to change. */
	fix_step chmod(const std::string &mode, const std::filesystem::path &p, bool sudo) const;

	/* chown [-R] owner p, giving back what a root run left to another user. */
	fix_step give_back(const std::string &owner, const std::filesystem::path &p, bool tree, bool sudo) const;

	/* rm of half-written temporaries that our own writers left: never anything else. */
	fix_step remove_temporaries(const std::vector<std::filesystem::path> &left, bool sudo) const;

	/*
	 * The tool's remove-leftovers of the presence folder: one word for the
	 * folder however many the host left, where an rm naming each would be
	 * longer than the system runs.
	 */
	fix_step remove_leftovers(const std::filesystem::path &presence_folder) const;

	/*
	 * The rule every fix keeps, whichever check planned it: it changes
	 * owners or modes, moves, removes or writes only below the user's home
	 * or inside the folders our own registration makes (the host's folder,
	 * the manifest folders, the presence folder; the application; under
	 * --root, the staging tree), and hands a whole tree to a user only
	 * below the home or inside ours. Elsewhere (/usr/bin, /dev, /) a command
	 * could strip setuid bits or move a device for every program on the
	 * machine: a person judges it. Returns why steps break the rule, naming
	 * the path; empty when they keep it.
	 */
	std::string reaches_outside(const std::vector<fix_step> &steps) const;

private:
	settings s_;
	locations where_;
	std::string self_;
	mutable std::map<std::pair<std::filesystem::path, std::string>, std::filesystem::path> moves_;
	mutable std::set<std::filesystem::path> claimed_;   /* every destination moves_ holds */
	mutable std::optional<std::vector<std::filesystem::path>> ours_;   /* our_folders(), found once */

	/* The folders our own registration makes, where a fix may act beside the home: each as named and as resolved. */
	const std::vector<std::filesystem::path> &our_folders() const;
	/* Whether a step may act so on p: below the home, or in our folders. */
	bool may_act(step_act a, const std::filesystem::path &p) const;
};

/* Whether argv runs the tool's own command (after sudo and env words); at is that word's index. */
bool runs_tool_command(const fix_step &argv, const char *command, std::size_t &at);

/*
 * What gives this user rwx on folder, as argv lists run in order: chmod
 * when the folder is theirs; an administrator's chown first when a root
 * run left it to another user (chmod by anyone but the owner fails), with
 * the whole tree when tree.
 */
std::vector<fix_step> writable_steps(const std::filesystem::path &folder, bool tree);

/* What lets this user read a manifest of their own that they may not read. */
fix_step read_access(const std::filesystem::path &file);

/* Which part of folder's path stands in the way of making it, in words; empty when none does. */
std::string what_blocks(const std::filesystem::path &folder);

/*
 * Why fix cannot be carried in JSON exactly (a word that is not valid
 * UTF-8 would arrive with U+FFFD in it, naming another path); empty when
 * it can.
 */
std::string uncarried_in_json(const std::vector<fix_step> &fix);

} // namespace ravlo_bridge

#endif
