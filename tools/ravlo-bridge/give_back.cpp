/* Root giving back what it left in a user's home, following no link: see give_back.h. */
#include "give_back.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "visible_text.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* Our trees are a few folders deep and hold a few files; a user's own tree below them is not ours to walk. */
constexpr int depth_limit = 32;
constexpr long entry_limit = 10000;

/* A descriptor closed when it goes. */
struct fd_holder {
	int fd = -1;
	explicit fd_holder(int f) : fd(f) {}
	~fd_holder()
	{
		if (fd >= 0)
			::close(fd);
	}
	fd_holder(const fd_holder &) = delete;
	fd_holder &operator=(const fd_holder &) = delete;
};

/* p without a trailing separator, its dots resolved as words. */
fs::path
lexically_plain(const fs::path &p)
{
	auto n = p.lexically_normal();
	return n.has_filename() || n == n.root_path() ? n : n.parent_path();
}

/* path below home, as the names to walk; empty when it is not strictly below it. */
std::vector<std::string>
names_below(const fs::path &home, const fs::path &path)
{
	std::vector<std::string> names;
	if (!home.is_absolute() || !path.is_absolute())
		return names;
	auto rel = lexically_plain(path).lexically_relative(lexically_plain(home));
	for (const auto &part : rel) {
		auto name = part.string();
		if (name.empty() || name == "." || name == "..")
			return {};
		names.push_back(name);
	}
	return names;
}

struct walk {
	uid_t owner;
	long entries = 0;
	std::string why;
};

/* The entry name of folder dir, as lstat sees it in st: given back when it is root's alone. */
void
give_entry(walk &w, int dir, const char *name, const struct stat &st)
{
	/* Root's only; a file with another name elsewhere (a hard link) may be a system file. */
	if (st.st_uid != 0 || (!S_ISDIR(st.st_mode) && st.st_nlink > 1))
		return;
	if (::fchownat(dir, name, w.owner, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0 && w.why.empty())
		w.why = std::string("cannot give back ") + visible(name) + ": " + std::strerror(errno);
}

/* Every entry of the folder name in dir, and below, given back; the folder itself by the caller. */
void
give_tree(walk &w, int dir, const char *name, int depth)
{
	if (depth > depth_limit) {
		w.why = "the tree is more than " + std::to_string(depth_limit) + " folders deep; nothing below that was changed";
		return;
	}
	int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;   /* no longer a folder of its own: nothing below it to give */
	DIR *d = ::fdopendir(fd);
	if (d == nullptr) {
		::close(fd);
		return;
	}
	while (const dirent *e = ::readdir(d)) {
		if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
			continue;
		if (++w.entries > entry_limit) {
			w.why = "the tree holds more than " + std::to_string(entry_limit) + " entries; the rest was not changed";
			break;
		}
		struct stat st {};
		if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
			continue;
		give_entry(w, ::dirfd(d), e->d_name, st);
		if (S_ISDIR(st.st_mode))
			give_tree(w, ::dirfd(d), e->d_name, depth + 1);
		if (!w.why.empty())
			break;
	}
	::closedir(d);
}

} // namespace

std::optional<give_back_step>
give_back_of(const std::vector<std::string> &argv, const std::string &owner, const fs::path &home)
{
	bool tree = argv.size() == 5 && argv[2] == "-R";
	if (argv.size() != (tree ? 5u : 4u) || argv[0] != "sudo" || argv[1] != "chown" || argv[argv.size() - 2] != owner)
		return std::nullopt;
	fs::path path = argv.back();
	if (names_below(home, path).empty())
		return std::nullopt;
	return give_back_step{path, tree};
}

std::string
give_back(const fs::path &home, const give_back_step &step, uid_t owner)
{
	auto names = names_below(home, step.path);
	if (names.empty())
		return visible(step.path.string()) + " is not below the home " + visible(home.string());
	fd_holder dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dir.fd < 0)
		return "cannot open the home " + visible(home.string()) + ": " + std::strerror(errno);
	/* Folder by folder from the home, none of them a link: the path cannot be led out of the home. */
	fs::path walked = lexically_plain(home);
	for (std::size_t i = 0; i + 1 < names.size(); i++) {
		walked /= names[i];
		int next = ::openat(dir.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0)
			return "cannot enter " + visible(walked.string()) + ": " +
			       (errno == ELOOP || errno == ENOTDIR ? "it is not a folder (a link?), and root follows no link there"
			                                           : std::strerror(errno));
		::close(dir.fd);
		dir.fd = next;
	}
	const char *name = names.back().c_str();
	struct stat st {};
	if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return "cannot find " + visible(step.path.string()) + ": " + std::strerror(errno);
	if (st.st_uid != 0 && st.st_uid != owner)
		return visible(step.path.string()) + " belongs to uid " + std::to_string(st.st_uid) +
		       ", not root: only what root left is given back";
	if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
		return visible(step.path.string()) + " has another name elsewhere (a hard link), which may be a system "
		                                     "file: root gives it to no one";
	walk w{owner, 0, {}};
	give_entry(w, dir.fd, name, st);
	if (step.tree && S_ISDIR(st.st_mode) && w.why.empty())
		give_tree(w, dir.fd, name, 1);
	return w.why;
}

} // namespace ravlo_bridge
