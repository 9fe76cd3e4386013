/*
 * Giving a home's owner back what an earlier root run left in that home
 * (a sudo install, a sudo install-host): the one step that repair, run by
 * root in the home, takes with root's rights rather than the owner's, as
 * only root may change an owner.
 *
 * Root changing owners in a folder a user controls is how a user is
 * handed /etc: the user may make any part of the path a link (to /, or to
 * a system folder whose name ends the same way), or a hard link to a
 * system file. So the path is walked from the home one folder at a time,
 * following no link; only what root owns is given back, and never a file
 * with a second name elsewhere; and a tree is walked to a bounded depth
 * and number of entries.
 */
#ifndef RAVLO_BRIDGE_GIVE_BACK_H
#define RAVLO_BRIDGE_GIVE_BACK_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravlo_bridge {

/* A planned give-back: sudo chown [-R] OWNER PATH. */
struct give_back_step {
	std::filesystem::path path;
	bool tree = false;
};

/* argv as a give-back to owner of a path below home; nullopt when it is anything else. */
std::optional<give_back_step> give_back_of(const std::vector<std::string> &argv, const std::string &owner,
    const std::filesystem::path &home);

/*
 * Gives step.path (with its tree when step.tree) below home to uid owner,
 * where root owns it: the caller holds root's rights. Why it could not, in
 * words; empty when it did.
 */
std::string give_back(const std::filesystem::path &home, const give_back_step &step, uid_t owner);

} // namespace ravlo_bridge

#endif
