/*
 * Builds the text of a host manifest, judges one found on disk, and carries out the file work
 * behind both. When an existing manifest is taken over, its parsed JSON goes through
 * merged_audience to gather who is let in, manifest_text turns that into bytes, and
 * write_file_atomically puts them in place. On the reading side load_manifest sorts out what
 * stands at the path, read_bytes fetches it under a size limit, and parse_manifest_text yields the
 * JSON that is_ours judges. The low-level steps hand failures on through errno, so cleanup calls
 * save and restore it. Temporary files carry the writer's pid, by which stale_temporaries later
 * tells abandoned ones from those in use.
 */
#include "manifest.h"
#include "move_aside.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bounded_json.h"
#include "chromium_model.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

void
add_unique(std::vector<std::string> &ids, const std::string &id)
{
	if (std::find(ids.begin(), ids.end(), id) == ids.end())
		ids.push_back(id);
}

void
remove_all(std::vector<std::string> &ids, const std::vector<std::string> &leaving)
{
	std::erase_if(ids, [&](const std::string &id) {
		return std::find(leaving.begin(), leaving.end(), id) != leaving.end();
	});
}

bool
is_builtin_chromium_id(const std::string &id)
{
	return id == companion_extension_id || id == companion_edge_extension_id;
}

// Takes the cause from errno, so a caller must set or restore errno after its cleanup and just
// before calling.
[[noreturn]] void
fail(const std::string &what, const fs::path &file)
{
	throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

} // namespace

/* A process that still runs, or one we may not signal, may still be writing. */
bool
process_gone(std::string_view digits)
{
	// Nine digits at most keep the sum below within a 32-bit pid_t: 999999999 fits, while ten
	// digits could overflow. An odd suffix counts as not gone, so its file is left alone.
	if (digits.empty() || digits.size() > 9 ||
	    !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
		return false;
	pid_t pid = 0;
	for (char c : digits)
		pid = pid * 10 + (c - '0');
	// Signal 0 delivers nothing and only tests for the process. Zero is excluded because kill
	// would then address our own process group; EPERM means the process exists, so ESRCH alone
	// counts as gone.
	return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<std::string>
chromium_ids(const audience &who)
{
	std::vector<std::string> ids{companion_extension_id, companion_edge_extension_id};
	for (const auto &id : who.extension_ids)
		add_unique(ids, id);
	return ids;
}

// The default id stands in only for an empty list: a single given id replaces it, unlike
// chromium_ids, where extra ids join the built-in ones.
std::vector<std::string>
firefox_ids(const audience &who)
{
	if (who.firefox_extension_ids.empty())
		return {default_firefox_extension_id};
	std::vector<std::string> ids;
	for (const auto &id : who.firefox_extension_ids)
		add_unique(ids, id);
	return ids;
}

std::string
origin_of(const std::string &extension_id)
{
	return "chrome-extension://" + extension_id + "/";
}

bool
is_chromium_extension_id(const std::string &id)
{
	return id.size() == 32 &&
	       std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool
is_firefox_extension_id(const std::string &id)
{
	/* The two forms addons.mozilla.org accepts: name@domain, or a GUID in braces. */
	auto all_of = [](std::string_view part, std::string_view extra) {
		return std::all_of(part.begin(), part.end(), [&](char c) {
			return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			       extra.find(c) != std::string_view::npos;
		});
	};
	if (id.size() > 80)
		return false;
	auto at = id.find('@');
	// An id with an @ is settled here and never tried as a GUID. A second @ or nothing after the @
	// fails; an empty part before it passes, since all_of holds for an empty range.
	if (at != std::string::npos)
		return id.find('@', at + 1) == std::string::npos && at + 1 < id.size() &&
		       all_of(std::string_view(id).substr(0, at), "._+-") &&
		       all_of(std::string_view(id).substr(at + 1), "._-");
	static constexpr std::string_view guid_shape = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
	if (id.size() != guid_shape.size())
		return false;
	for (size_t i = 0; i < id.size(); i++) {
		char c = id[i];
		bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
		// An x in the shape stands for one hex digit of either case; braces and hyphens must match
		// exactly. The equal lengths checked above keep the index inside both strings.
		if (guid_shape[i] == 'x' ? !hex : c != guid_shape[i])
			return false;
	}
	return true;
}

audience
merged_audience(const nlohmann::json &existing, const audience &joining, const std::vector<std::string> &leaving)
{
	audience who;
	// On JSON that is not an object find returns end, so such a manifest simply contributes no
	// ids.
	auto origins = existing.find("allowed_origins");
	if (origins != existing.end() && origins->is_array())
		for (const auto &o : *origins) {
			if (!o.is_string())
				continue;
			const std::string text = o.get<std::string>();
			const std::string prefix = "chrome-extension://";
			// The 33 is an id of 32 letters plus the closing slash. With the 19-character prefix
			// the whole origin is 52 long, and the id is characters 19 to 50. Entries of another
			// shape are dropped, not carried over.
			if (text.size() == prefix.size() + 33 && text.rfind(prefix, 0) == 0 && text.back() == '/') {
				auto id = text.substr(prefix.size(), 32);
				// Built-in ids are skipped because chromium_ids puts them back itself;
				// extension_ids holds just the extra ones.
				if (is_chromium_extension_id(id) && !is_builtin_chromium_id(id))
					add_unique(who.extension_ids, id);
			}
		}
	auto addons = existing.find("allowed_extensions");
	if (addons != existing.end() && addons->is_array())
		for (const auto &a : *addons)
			if (a.is_string() && is_firefox_extension_id(a.get<std::string>()))
				add_unique(who.firefox_extension_ids, a.get<std::string>());
	for (const auto &id : joining.extension_ids)
		add_unique(who.extension_ids, id);
	for (const auto &id : joining.firefox_extension_ids)
		add_unique(who.firefox_extension_ids, id);
	remove_all(who.extension_ids, leaving);
	remove_all(who.firefox_extension_ids, leaving);
	return who;
}

std::string
manifest_text(family kind, const fs::path &host, const audience &who, const nlohmann::json &kept)
{
	// The ordered type keeps keys in insertion order, on which the stable bytes depend; the plain
	// json type would sort them.
	nlohmann::ordered_json m;
	m["name"] = host_name;
	m["description"] = manifest_description;
	m["path"] = host.string();
	m["type"] = "stdio";
	if (kind == family::firefox) {
		m["allowed_extensions"] = firefox_ids(who);
	} else {
		auto origins = nlohmann::ordered_json::array();
		for (const auto &id : chromium_ids(who))
			origins.push_back(origin_of(id));
		m["allowed_origins"] = origins;
	}
	/* Firefox refuses a manifest with a key it does not know: install_backup keeps those. */
	if (kept.is_object() && kind != family::firefox)
		for (const auto &[key, value] : kept.items())
			if (key != "allowed_origins" && key != "allowed_extensions" && !m.contains(key))
				m[key] = value;
	// dump throws a type_error if a string, such as the host path, is not valid UTF-8; fits_json
	// tests for that beforehand.
	return m.dump(2) + "\n";
}

bool
is_ours(const nlohmann::json &manifest)
{
	if (!manifest.is_object())
		return false;
	auto name = manifest.find("name");
	auto description = manifest.find("description");
	if (name == manifest.end() || *name != host_name)
		return false;
	/*
	 * Our name with our mark, or with no description at all: a mark lost
	 * by hand leaves ours broken (both browsers refuse it), not another
	 * program's, so install mends it and the doctor judges it as ours.
	 */
	return description == manifest.end() || *description == manifest_description || *description == "" ||
	       !description->is_string();
}

std::optional<std::string>
read_bytes(const fs::path &file, std::uintmax_t limit)
{
	/* Non-blocking, so that a FIFO at the path cannot hold us. */
	int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return std::nullopt;
	struct stat st {};
	// The size is checked before reading, so an oversized file costs no memory. Anything but a
	// regular file, a FIFO or device included, is reported as EISDIR.
	int refused = ::fstat(fd, &st) != 0                                  ? errno
	              : !S_ISREG(st.st_mode)                                 ? EISDIR
	              : static_cast<std::uintmax_t>(st.st_size) > limit ? EFBIG
	                                                                     : 0;
	if (refused != 0) {
		::close(fd);
		errno = refused;
		return std::nullopt;
	}
	/* Read no more than limit + 1, in case the file grows as we read. */
	std::string text;
	char buf[65536];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int saved = errno;
			::close(fd);
			errno = saved;
			return std::nullopt;
		}
		if (n == 0)
			break;
		text.append(buf, static_cast<size_t>(n));
		// The earlier size came from fstat and may be out of date, so the limit is enforced again
		// on what was really read.
		if (text.size() > limit) {
			::close(fd);
			errno = EFBIG;
			return std::nullopt;
		}
	}
	::close(fd);
	return text;
}

bool
manifest_read::ours() const
{
	return what == parsed && is_ours(json);
}

std::string
manifest_read::why_not_ours() const
{
	switch (what) {
	case absent: return "absent";
	case parsed: return is_ours(json) ? "ours" : "another program's";
	case not_json: return too_deep ? "not JSON: nested 200 deep, which Chromium's JSON reader refuses" : "not JSON";
	case too_large: return "larger than " + std::to_string(manifest_size_limit / 1024) + " KiB, too large for us to judge";
	case not_a_file: return "not a file";
	case unreadable: return "cannot read it: " + error.message();
	}
	return {};
}

manifest_read
load_manifest(const fs::path &file)
{
	manifest_read r;
	std::error_code ec;
	// The link itself is looked at first, so that only a path with nothing at all is absent. A
	// link to nothing passes this test, then fails the next one, which follows links, and becomes
	// not_a_file.
	auto link = fs::symlink_status(file, ec);
	if (!fs::exists(link))
		return r;
	auto st = fs::status(file, ec);
	if (!fs::is_regular_file(st)) {
		r.what = manifest_read::not_a_file;
		return r;
	}
	errno = 0;
	auto text = read_bytes(file, manifest_size_limit);
	if (!text) {
		r.error = {errno, std::generic_category()};
		r.what = errno == EFBIG ? manifest_read::too_large : manifest_read::unreadable;
		return r;
	}
	return parse_manifest_text(*text);
}

manifest_read
parse_manifest_text(std::string_view text)
{
	manifest_read r;
	// This is the size of the bytes as given, before chromium_json_text prepares them for the
	// parser.
	r.size = text.size();
	/* As Chromium, the more forgiving browser, reads it: what it reads as ours, install rewrites. */
	auto json = parse_bounded_json(chromium_json_text(text), json_comments::allowed, &r.too_deep);
	r.what = json ? manifest_read::parsed : manifest_read::not_json;
	if (json)
		r.json = std::move(*json);
	return r;
}

std::optional<nlohmann::json>
read_manifest(const fs::path &file)
{
	auto r = load_manifest(file);
	if (r.what != manifest_read::parsed)
		return std::nullopt;
	return std::move(r.json);
}

write_outcome
write_file_atomically(const fs::path &file, const std::string &text, fs::perms mode)
{
	// The mode must match as well as the text: a file with the right bytes but wrong permissions
	// is written again. A failed read just leads to a write.
	if (auto old = read_bytes(file)) {
		std::error_code ec;
		auto current = fs::status(file, ec).permissions();
		if (*old == text && !ec && current == mode)
			return write_outcome::unchanged;
	}
	auto tmp = file;
	// The temporary sits in the same folder because rename is atomic only within one file system.
	// Its suffix is the form stale_temporaries looks for.
	tmp += ".tmp." + std::to_string(getpid());
	int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		fail("cannot create", tmp);
	const char *p = text.data();
	size_t left = text.size();
	// write may take fewer bytes than asked, so the loop goes on from where it stopped.
	while (left > 0) {
		ssize_t n = ::write(fd, p, left);
		if (n <= 0) {
			int saved = errno;
			::close(fd);
			::unlink(tmp.c_str());
			errno = saved;
			fail("cannot write", tmp);
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
	// fchmod sets the exact mode, which open's 0600 did not, and is not cut by the umask. Syncing
	// before the rename keeps a crash from leaving the final name on incomplete data.
	if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) {
		int saved = errno;
		::close(fd);
		::unlink(tmp.c_str());
		errno = saved;
		fail("cannot finish", tmp);
	}
	if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
		int saved = errno;
		::unlink(tmp.c_str());
		errno = saved;
		fail("cannot put in place", file);
	}
	return write_outcome::written;
}

fs::path
free_name_beside(const fs::path &file, const std::string &suffix)
{
	std::error_code ec;
	auto name = file;
	name += suffix;
	// Looking without following links makes a dangling link count as taken. The name is only
	// found, not reserved: another process can take it before the caller does.
	for (int n = 1; fs::exists(fs::symlink_status(name, ec)); n++) {
		name = file;
		name += suffix + "." + std::to_string(n);
	}
	return name;
}

fs::path
move_aside(const fs::path &file)
{
	/* The name is claimed by the move itself: another writer may take the one free a moment ago. */
	std::error_code ec;
	auto backup = move_to_free_name(file, ".bak", ec);
	if (!backup) {
		errno = ec.value();
		fail("cannot move aside", file);
	}
	return *backup;
}

std::error_code
make_folders(const fs::path &folder)
{
	std::vector<fs::path> missing;
	std::error_code ec;
	// Collects from the deepest folder up to the first that exists. For /a/b/c with only /a
	// present, missing holds /a/b/c then /a/b, and the reverse walk below creates /a/b first. The
	// root is its own parent, hence the break.
	for (auto p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
		missing.push_back(p);
		if (p == p.parent_path())
			break;
	}
	for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
		// EEXIST is accepted because another process may have created the folder since the walk.
		// Folders already found by the walk are not in the list, so their modes stay as they were.
		if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
			return {errno, std::generic_category()};
		/* mkdir's mode passes through the umask; this does not. */
		if (::chmod(it->c_str(), 0755) != 0)
			return {errno, std::generic_category()};
	}
	// This follows links, so a file or a dangling link standing at folder, which the walk took as
	// existing, is caught here.
	if (!fs::is_directory(folder, ec))
		return ec ? ec : std::make_error_code(std::errc::not_a_directory);
	return {};
}

std::vector<fs::path>
stale_temporaries(const fs::path &file)
{
	std::vector<fs::path> stale;
	const std::string prefix = file.filename().string() + ".tmp.";
	std::error_code ec;
	for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
		auto name = it->path().filename().string();
		// For m.json, the name m.json.tmp.4242 passes 4242 to process_gone; a suffix that is not
		// all digits is never listed.
		if (name.rfind(prefix, 0) == 0 && process_gone(name.substr(prefix.size())))
			stale.push_back(it->path());
	}
	std::sort(stale.begin(), stale.end());
	return stale;
}

bool
fits_json(const std::string &text)
{
	// Serialising is the test itself: the library's dump throws a type_error on invalid UTF-8.
	try {
		(void)nlohmann::json(text).dump();
		return true;
	} catch (const nlohmann::json::type_error &) {
		return false;
	}
}

bool
is_permission_error(const std::error_code &ec)
{
	return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
	       ec == std::errc::read_only_file_system;
}

} // namespace ravlo_bridge
