#include "manifest.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ravlo_bridge {

namespace {

void
add_unique(std::vector<std::string> &ids, const std::string &id)
{
	if (std::find(ids.begin(), ids.end(), id) == ids.end())
		ids.push_back(id);
}

[[noreturn]] void
fail(const std::string &what, const std::filesystem::path &file)
{
	throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

} // namespace

std::vector<std::string>
chromium_ids(const audience &who)
{
	std::vector<std::string> ids{companion_extension_id, companion_edge_extension_id};
	for (const auto &id : who.extension_ids)
		add_unique(ids, id);
	return ids;
}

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

std::string
manifest_text(family kind, const std::filesystem::path &host, const audience &who)
{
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
	return m.dump(2) + "\n";
}

bool
is_ours(const nlohmann::json &manifest)
{
	if (!manifest.is_object())
		return false;
	auto name = manifest.find("name");
	auto description = manifest.find("description");
	return name != manifest.end() && *name == host_name && description != manifest.end() &&
	       *description == manifest_description;
}

std::optional<nlohmann::json>
read_manifest(const std::filesystem::path &file)
{
	std::ifstream in(file, std::ios::binary);
	if (!in)
		return std::nullopt;
	std::ostringstream text;
	text << in.rdbuf();
	auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
	if (parsed.is_discarded())
		return std::nullopt;
	return parsed;
}

write_outcome
write_file_atomically(const std::filesystem::path &file, const std::string &text,
    std::filesystem::perms mode)
{
	{
		std::ifstream in(file, std::ios::binary);
		if (in) {
			std::ostringstream old;
			old << in.rdbuf();
			std::error_code ec;
			auto current = std::filesystem::status(file, ec).permissions();
			if (old.str() == text && !ec && current == mode)
				return write_outcome::unchanged;
		}
	}
	auto tmp = file;
	tmp += ".tmp." + std::to_string(getpid());
	int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		fail("cannot create", tmp);
	const char *p = text.data();
	size_t left = text.size();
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

} // namespace ravlo_bridge
