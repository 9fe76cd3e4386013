/* Root judging and acting with a home owner's rights: see as_owner.h. */
#include "as_owner.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include "host_identity.h"

namespace ravlo_bridge {

namespace {

/* The owner whose rights are taken, and what root had, to give back. */
std::optional<run_identity> taken_for;
gid_t root_gid = 0;
std::vector<gid_t> root_groups;

/* setgroups takes an int on macOS, a size_t on Linux. */
#if defined(__APPLE__)
int
count_of(const std::vector<gid_t> &g)
{
	return static_cast<int>(g.size());
}
#else
size_t
count_of(const std::vector<gid_t> &g)
{
	return g.size();
}
#endif

/*
 * The owner's supplementary groups as this process's. macOS's setgroups
 * takes at most 16, fewer than a Mac's users often have; its initgroups
 * has the kernel ask the directory for the rest.
 */
bool
take_groups(const run_identity &who, std::vector<gid_t> groups)
{
#if defined(__APPLE__)
	if (::initgroups(who.name.c_str(), static_cast<int>(who.gid)) == 0)
		return true;
#endif
	if (groups.empty())
		groups.push_back(who.gid);
	auto most = ::sysconf(_SC_NGROUPS_MAX);
	if (most > 0 && groups.size() > static_cast<size_t>(most))
		groups.resize(static_cast<size_t>(most));
	return ::setgroups(count_of(groups), groups.data()) == 0;
}

/* Root's own ids again: uid first, as only root may set the groups. */
void
give_back_to_root()
{
	(void)::seteuid(0);
	(void)::setegid(root_gid);
	(void)::setgroups(count_of(root_groups), root_groups.data());
}

} // namespace

owner_rights::owner_rights(const std::filesystem::path &home, bool system_wide)
{
	/* A run for every user judges root's own files, as root. */
	if (system_wide || home.empty() || taken_for || ::geteuid() != 0)
		return;
	auto who = per_user_identity(home);
	if (!who)
		return;
	root_gid = ::getegid();
	int n = ::getgroups(0, nullptr);
	root_groups.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
	if (n > 0 && ::getgroups(n, root_groups.data()) != n)
		root_groups.clear();
	/* Groups first, then the gid, then the uid: past that, only the saved uid may restore them. */
	if (!take_groups(*who, who->groups) || ::setegid(who->gid) != 0 || ::seteuid(who->uid) != 0) {
		refused_ = "cannot take the rights of " + who->name + " (uid " + std::to_string(who->uid) +
		           "), whose home this is: " + std::strerror(errno);
		give_back_to_root();
		return;
	}
	taken_for = std::move(who);
	taken_ = true;
}

owner_rights::~owner_rights()
{
	if (!taken_)
		return;
	give_back_to_root();
	taken_for.reset();
}

std::optional<run_identity>
acting_for()
{
	return taken_for;
}

root_for_a_step::root_for_a_step()
{
	if (!taken_for) {
		held_ = ::geteuid() == 0;
		return;
	}
	lent_ = ::seteuid(0) == 0;
	held_ = lent_;
}

root_for_a_step::~root_for_a_step()
{
	if (lent_)
		(void)::seteuid(taken_for->uid);
}

bool
can(const std::filesystem::path &path, int mode)
{
	return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

} // namespace ravlo_bridge
