#include "manifest_check.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

manifest_reading
read_as_browser(const fs::path &file, family kind)
{
	manifest_reading r;
	std::error_code ec;
	auto link = fs::symlink_status(file, ec);
	if (!fs::exists(link))
		return r;
	auto st = fs::status(file, ec);
	if (fs::is_symlink(link) && !fs::exists(st)) {
		r.what = manifest_reading::dangling_link;
		return r;
	}
	if (!fs::is_regular_file(st)) {
		r.what = manifest_reading::not_a_file;
		return r;
	}
	int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		r.what = manifest_reading::unreadable;
		r.why = std::strerror(errno);
		return r;
	}
	/* Read one byte past the limit: a file that grows while read is still caught. */
	std::string text;
	char buf[65536];
	for (;;) {
		ssize_t n = ::read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			r.what = manifest_reading::unreadable;
			r.why = std::strerror(errno);
			::close(fd);
			return r;
		}
		if (n == 0)
			break;
		text.append(buf, static_cast<std::size_t>(n));
		if (text.size() > manifest_read_limit) {
			r.what = manifest_reading::too_large;
			::close(fd);
			return r;
		}
	}
	::close(fd);
	r.doc = nlohmann::json::parse(text, nullptr, false, kind == family::chromium);
	if (r.doc.is_discarded())
		r.what = manifest_reading::not_json;
	else
		r.what = r.doc.is_object() ? manifest_reading::ok : manifest_reading::not_object;
	return r;
}

bool
is_allowed_origin(const std::string &entry)
{
	const std::string scheme = "chrome-extension://";
	return entry.size() == scheme.size() + 33 && entry.rfind(scheme, 0) == 0 && entry.back() == '/' &&
	       is_chromium_extension_id(entry.substr(scheme.size(), 32));
}

std::vector<std::string>
refused_entries(const nlohmann::json &manifest, family kind)
{
	const char *key = kind == family::firefox ? "allowed_extensions" : "allowed_origins";
	std::vector<std::string> refused;
	auto list = manifest.find(key);
	if (list == manifest.end())
		return {std::string("no ") + key + " list"};
	if (!list->is_array())
		return {list->dump()};
	for (const auto &entry : *list) {
		bool good = entry.is_string() && (kind == family::firefox ? is_firefox_extension_id(entry.get<std::string>())
		                                                          : is_allowed_origin(entry.get<std::string>()));
		if (!good)
			refused.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
	}
	return refused;
}

} // namespace ravlo_bridge
