/* flock(2) on the folder itself: it works alike on macOS and Linux and leaves no file behind. */
#include "folder_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ravlo_bridge {

folder_lock::folder_lock(const std::filesystem::path &folder)
{
	fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd_ < 0) {
		error_ = {errno, std::generic_category()};
		return;
	}
	while (::flock(fd_, LOCK_EX) != 0) {
		if (errno == EINTR)
			continue;
		error_ = {errno, std::generic_category()};
		::close(fd_);
		fd_ = -1;
		return;
	}
}

folder_lock::~folder_lock()
{
	/* Closing the last descriptor releases the lock. */
	if (fd_ >= 0)
		::close(fd_);
}

} // namespace ravlo_bridge
