/* The presence folder's leftovers, counted and removed in bounded memory: see leftovers.h. */
#include "leftovers.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <queue>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "browsers.h"
#include "commands.h"
#include "manifest.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

namespace {

/* The records the host writes; each one's temporary is NAME.tmp.PID beside it. */
constexpr std::string_view records[] = {"companion-presence.json", "companion-presence-chromium.json",
    "companion-presence-edge.json", "companion-presence-firefox.json"};

/* An open folder, read entry by entry; closed with it. */
class folder_reader {
public:
	explicit folder_reader(const fs::path &folder)
	{
		int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0) {
			error_ = {errno, std::generic_category()};
			return;
		}
		dir_ = ::fdopendir(fd);
		if (dir_ == nullptr) {
			error_ = {errno, std::generic_category()};
			::close(fd);
		}
	}
	folder_reader(const folder_reader &) = delete;
	folder_reader &operator=(const folder_reader &) = delete;
	~folder_reader()
	{
		if (dir_ != nullptr)
			::closedir(dir_);
	}

	std::error_code error() const { return error_; }
	int fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }

	/* The next entry's name, or nullptr at the end (or on an error, kept in error()). */
	const char *next()
	{
		if (dir_ == nullptr)
			return nullptr;
		errno = 0;
		const dirent *e = ::readdir(dir_);
		if (e == nullptr && errno != 0)
			error_ = {errno, std::generic_category()};
		return e != nullptr ? e->d_name : nullptr;
	}

private:
	DIR *dir_ = nullptr;
	std::error_code error_;
};

/* Unlinks each of names in the folder at fd; what went counts in removed, the first refusal ends it. */
void
remove_batch(int fd, const fs::path &folder, std::vector<std::string> &names, leftover_removal &r)
{
	for (const auto &name : names) {
		if (::unlinkat(fd, name.c_str(), 0) == 0) {
			r.removed++;
			continue;
		}
		/* Gone already: another run, or the host, took it meanwhile. */
		if (errno == ENOENT)
			continue;
		r.error = {errno, std::generic_category()};
		r.refused = folder / name;
		break;
	}
	names.clear();
}

} // namespace

bool
is_presence_leftover(std::string_view name)
{
	for (auto record : records) {
		if (name.size() <= record.size() + 5 || name.substr(0, record.size()) != record ||
		    name.substr(record.size(), 5) != ".tmp.")
			continue;
		return process_gone(name.substr(record.size() + 5));
	}
	return false;
}

leftover_count
count_presence_leftovers(const fs::path &folder)
{
	leftover_count c;
	folder_reader dir(folder);
	/* The first names by byte order: a heap of the smallest, its largest on top. */
	std::priority_queue<std::string> first;
	std::uintmax_t looked = 0;
	while (const char *name = dir.next()) {
		if (looked++ == leftovers_looked_at) {
			c.partly = true;
			break;
		}
		if (!is_presence_leftover(name))
			continue;
		c.total++;
		if (first.size() < leftovers_listed)
			first.emplace(name);
		else if (first.top() > name) {
			first.pop();
			first.emplace(name);
		}
	}
	for (; !first.empty(); first.pop())
		c.first.push_back(folder / first.top());
	std::reverse(c.first.begin(), c.first.end());
	return c;
}

std::string
not_the_presence_folder(const fs::path &folder)
{
	auto ours = presence_folder(locations_from_environment({}));
	auto given = fs::absolute(folder).lexically_normal();
	/* "F/" names F: the same folder, written with a slash. */
	if (given.filename().empty())
		given = given.parent_path();
	if (given != ours.lexically_normal())
		return visible(folder.string()) + " is not Ravlo's presence folder, " + visible(ours.string()) +
		       ", the only one whose leftovers are the tool's to remove";
	return {};
}

leftover_removal
remove_presence_leftovers(const fs::path &folder)
{
	leftover_removal r;
	folder_reader dir(folder);
	if (dir.error()) {
		r.error = dir.error();
		r.refused = folder;
		return r;
	}
	std::vector<std::string> batch;
	batch.reserve(leftovers_batch);
	/*
	 * Removing while reading is safe: an entry that stays is read once,
	 * and one removed is not read again. Each batch goes before the next
	 * is gathered, so memory stays that of one batch.
	 */
	while (const char *name = dir.next()) {
		if (!is_presence_leftover(name))
			continue;
		batch.emplace_back(name);
		if (batch.size() == leftovers_batch) {
			remove_batch(dir.fd(), folder, batch, r);
			if (r.error)
				return r;
		}
	}
	remove_batch(dir.fd(), folder, batch, r);
	if (!r.error && dir.error()) {
		r.error = dir.error();
		r.refused = folder;
	}
	return r;
}

int
remove_leftovers_command(const std::string &folder, std::ostream &out, std::ostream &err)
{
	if (auto why = not_the_presence_folder(folder); !why.empty()) {
		err << "error: " << why << "; nothing was removed\n";
		return exit_usage;
	}
	auto r = remove_presence_leftovers(folder);
	if (r.error) {
		err << "error: cannot " << (r.refused == fs::path(folder) ? "read " : "remove ") << visible(r.refused.string())
		    << ": " << r.error.message() << "; removed "
		    << r.removed << " half-written presence record" << (r.removed == 1 ? "" : "s") << " before it\n";
		return r.error == std::errc::permission_denied || r.error == std::errc::operation_not_permitted
		           ? exit_no_permission
		           : exit_problems;
	}
	out << "removed " << r.removed << " half-written presence record" << (r.removed == 1 ? "" : "s") << " from "
	    << visible(folder) << "\n";
	return exit_ok;
}

} // namespace ravlo_bridge
