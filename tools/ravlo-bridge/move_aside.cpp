/* Moves that never replace: see move_aside.h. */
#include "move_aside.h"

#include <cerrno>
#include <cstdio>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* The system's own exclusive rename; ENOSYS or EINVAL where the file system has none. */
int
exclusive_rename(const char *from, const char *to)
{
#if defined(__APPLE__)
	return ::renamex_np(from, to, RENAME_EXCL);
#elif defined(__linux__) && defined(RENAME_NOREPLACE)
	return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#else
	errno = ENOSYS;
	return -1;
#endif
}

/* The most names tried beside one file: past this, something keeps taking them. */
constexpr int free_name_tries = 1000;

} // namespace

std::error_code
rename_no_replace(const fs::path &from, const fs::path &to)
{
	if (exclusive_rename(from.c_str(), to.c_str()) == 0)
		return {};
	int e = errno;
	if (e != ENOSYS && e != EINVAL && e != ENOTSUP)
		return {e, std::generic_category()};
	/*
	 * A file system without an exclusive rename: a hard link claims the
	 * name just as exclusively, then the old name goes. A folder has no
	 * such second way, and is refused rather than risk another's name.
	 */
	struct stat st {};
	if (::lstat(from.c_str(), &st) != 0)
		return {errno, std::generic_category()};
	if (S_ISDIR(st.st_mode))
		return {e, std::generic_category()};
	if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0)
		return {errno, std::generic_category()};
	if (::unlink(from.c_str()) != 0) {
		int u = errno;
		::unlink(to.c_str());
		return {u, std::generic_category()};
	}
	return {};
}

std::optional<fs::path>
move_to_free_name(const fs::path &file, const std::string &suffix, std::error_code &why)
{
	for (int n = 0; n < free_name_tries; n++) {
		auto name = file;
		name += n == 0 ? suffix : suffix + "." + std::to_string(n);
		why = rename_no_replace(file, name);
		if (!why)
			return name;
		if (why != std::errc::file_exists && why != std::errc::directory_not_empty)
			return std::nullopt;
	}
	return std::nullopt;
}

std::string
move_suffix(const fs::path &from, const fs::path &to)
{
	auto a = from.filename().string(), b = to.filename().string();
	if (from.parent_path() != to.parent_path() || b.size() <= a.size() || b.compare(0, a.size(), a) != 0)
		return {};
	auto rest = b.substr(a.size());
	if (rest[0] != '.')
		return {};
	/* ".old.3" was the third ".old" name: the suffix is ".old". */
	auto dot = rest.rfind('.');
	if (dot != 0 && rest.find_first_not_of("0123456789", dot + 1) == std::string::npos && dot + 1 < rest.size())
		rest.resize(dot);
	return rest;
}

int
move_aside_command(const std::string &from, const std::string &to, std::ostream &, std::ostream &err)
{
	fs::path f(from), t(to);
	if (f.filename().empty() || t.filename().empty() || f.filename() == ".." || t.filename() == ".." ||
	    fs::absolute(f).lexically_normal().parent_path() != fs::absolute(t).lexically_normal().parent_path()) {
		err << "error: move-aside moves a file to a new name beside it, in the same folder: " << visible(to)
		    << " is not beside " << visible(from) << "\n";
		return exit_usage;
	}
	struct stat st {};
	if (::lstat(from.c_str(), &st) != 0) {
		err << "error: " << visible(from) << ": " << std::generic_category().message(errno)
		    << "; nothing was moved\n";
		return errno == ENOENT ? exit_no_input : exit_problems;
	}
	auto ec = rename_no_replace(f, t);
	if (!ec)
		return exit_ok;
	if (ec == std::errc::file_exists || ec == std::errc::directory_not_empty) {
		err << "error: " << visible(to) << " is taken, so nothing was moved; run the doctor again for a "
		    << "free name\n";
		return exit_problems;
	}
	err << "error: cannot move " << visible(from) << " to " << visible(to) << ": " << ec.message()
	    << "; nothing was moved\n";
	return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ? exit_no_permission
	                                                                                      : exit_problems;
}

} // namespace ravlo_bridge
