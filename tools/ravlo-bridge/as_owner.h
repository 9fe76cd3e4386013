/*
 * Root in a user's home (sudo keeps HOME, as macOS's does and sudo -E
 * does) must see that home as its owner does: a folder at mode 555 stops
 * the user's host, not root. So the doctor and repair, run by root in a
 * home root does not own, take the owner's rights for the whole run: the
 * owner's uid, primary group and supplementary groups as this process's
 * effective ids. Every open, stat and access check is then the owner's,
 * every file written is the owner's, and every program started runs as
 * the owner. Root stays the real and saved uid, so that the rights are
 * given back when the run ends, and so that the one step which needs root
 * (giving back what an earlier root run left in the home, see
 * give_back.h) can still be taken.
 *
 * access(2) judges with the real ids, which stay root's: every check
 * goes through can(), which judges with the effective ones.
 */
#ifndef RAVLO_BRIDGE_AS_OWNER_H
#define RAVLO_BRIDGE_AS_OWNER_H

#include <filesystem>
#include <optional>
#include <string>

#include "host_process.h"

namespace ravlo_bridge {

/*
 * While one lives, the process has the rights of home's owner, when root
 * runs per user in a home it does not own; otherwise nothing changes.
 * Taken before any thread starts and ended after every one is joined: ids
 * belong to the whole process. One inside another changes nothing.
 */
class owner_rights {
public:
	owner_rights(const std::filesystem::path &home, bool system_wide);
	~owner_rights();
	owner_rights(const owner_rights &) = delete;
	owner_rights &operator=(const owner_rights &) = delete;

	/* Why the owner's rights could not be taken; empty when they were, or were not needed. */
	const std::string &refused() const { return refused_; }

private:
	bool taken_ = false;
	std::string refused_;
};

/* The owner whose rights the process has now; nullopt when it has its own. */
std::optional<run_identity> acting_for();

/*
 * Root's rights for as long as one lives, when the process has an
 * owner's; then the owner's again. For one step at a time, with no other
 * thread running.
 */
class root_for_a_step {
public:
	root_for_a_step();
	~root_for_a_step();
	root_for_a_step(const root_for_a_step &) = delete;
	root_for_a_step &operator=(const root_for_a_step &) = delete;

	/* Whether root's rights are held now. */
	bool held() const { return held_; }

private:
	bool held_ = false;
	bool lent_ = false;
};

/* Whether this process may do what mode (R_OK, W_OK, X_OK, F_OK) asks of path, with its effective ids. */
bool can(const std::filesystem::path &path, int mode);

} // namespace ravlo_bridge

#endif
