/* The identity a user's host runs under when root checks it. */
#include "host_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "as_owner.h"

namespace ravlo_bridge {

namespace {

/* What initgroups would set for uid, looked up now: a forked child may not use the user database. */
run_identity
identity_of(uid_t uid, gid_t fallback_gid)
{
	run_identity who;
	who.uid = uid;
	who.gid = fallback_gid;
	who.name = "uid " + std::to_string(uid);
	std::vector<char> buf(16384);
	passwd pw{};
	passwd *found = nullptr;
	if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
		/* No such user: its group alone, as a browser started without a login would have. */
		who.groups = {who.gid};
		return who;
	}
	who.name = pw.pw_name;
	who.gid = pw.pw_gid;
	int n = 64;
	for (int tries = 0; tries < 8; tries++) {
#if defined(__APPLE__)
		std::vector<int> g(static_cast<size_t>(n));
		int got = n;
		if (::getgrouplist(pw.pw_name, static_cast<int>(pw.pw_gid), g.data(), &got) >= 0) {
			who.groups.assign(g.begin(), g.begin() + got);
			return who;
		}
#else
		std::vector<gid_t> g(static_cast<size_t>(n));
		int got = n;
		if (::getgrouplist(pw.pw_name, pw.pw_gid, g.data(), &got) >= 0) {
			g.resize(static_cast<size_t>(got));
			who.groups = std::move(g);
			return who;
		}
#endif
		n = got > n ? got : n * 2;
	}
	who.groups = {who.gid};
	return who;
}

} // namespace

std::optional<run_identity>
per_user_identity(const std::filesystem::path &home, const std::filesystem::path &manifest)
{
	/* Root with the home owner's rights already: everything it starts runs as that owner. */
	if (auto owner = acting_for())
		return owner;
	if (::geteuid() != 0)
		return std::nullopt;
	struct stat st {};
	if (!home.empty() && ::stat(home.c_str(), &st) == 0 && st.st_uid != 0)
		return identity_of(st.st_uid, st.st_gid);
	/* A manifest another user put in root's home is that user's program to run. */
	if (!manifest.empty() && ::lstat(manifest.c_str(), &st) == 0 && st.st_uid != 0)
		return identity_of(st.st_uid, st.st_gid);
	return std::nullopt;
}

} // namespace ravlo_bridge
