/* Finds the noexec mount under a path: see noexec_mount.h. */
#include "noexec_mount.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#endif

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* Whether the file system that holds p starts no program. */
bool
mounted_noexec(const fs::path &p)
{
#if defined(ST_NOEXEC)
	struct statvfs vfs {};
	return ::statvfs(p.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0;
#else
	/* macOS's statvfs knows only ST_RDONLY and ST_NOSUID: its statfs carries the mount's flags. */
	struct statfs sfs {};
	return ::statfs(p.c_str(), &sfs) == 0 && (sfs.f_flags & MNT_NOEXEC) != 0;
#endif
}

} // namespace

fs::path
noexec_mount_of(const fs::path &path)
{
	/* The host that install-host would write is judged by the folder it would write in. */
	fs::path p = fs::absolute(path).lexically_normal();
	struct stat st {};
	while (::stat(p.c_str(), &st) != 0) {
		if (p == p.parent_path())
			return {};
		p = p.parent_path();
	}
	if (!mounted_noexec(p))
		return {};
	/* The mount point: the topmost folder of the same file system on the way up. */
	for (auto up = p.parent_path(); up != p; p = up, up = p.parent_path()) {
		struct stat above {};
		if (::stat(up.c_str(), &above) != 0 || above.st_dev != st.st_dev)
			break;
	}
	return p;
}

} // namespace ravlo_bridge
