/*
 * An advisory lock on a folder, held while one run reads, merges and
 * renames the manifest in it: runs at the same time then take turns, and
 * none drops the ids another added. flock(2) on the folder itself works
 * alike on Linux and macOS and leaves no lock file behind.
 */
#ifndef RAVLO_BRIDGE_FOLDER_LOCK_H
#define RAVLO_BRIDGE_FOLDER_LOCK_H

#include <filesystem>
#include <system_error>

namespace ravlo_bridge {

class folder_lock {
public:
	/* Waits for the lock; error() says why there is none. */
	explicit folder_lock(const std::filesystem::path &folder);
	~folder_lock();
	folder_lock(const folder_lock &) = delete;
	folder_lock &operator=(const folder_lock &) = delete;

	std::error_code error() const { return error_; }

private:
	int fd_ = -1;
	std::error_code error_;
};

} // namespace ravlo_bridge

#endif
