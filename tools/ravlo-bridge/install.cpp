/* install, uninstall and install-host: the files the bridge puts in place. */
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "commands.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

constexpr auto manifest_mode = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read;
constexpr auto host_mode = manifest_mode | fs::perms::owner_exec | fs::perms::group_exec |
                           fs::perms::others_exec;

void
report(std::ostream &out, const std::string &browser, const std::string &what,
    const fs::path &where = {})
{
	char line[64];
	std::snprintf(line, sizeof line, "%-22s ", browser.c_str());
	out << line << what;
	if (!where.empty())
		out << "  " << where.string();
	out << "\n";
}

fs::path
with_root(const fs::path &p, const locations &where)
{
	return where.system_root.empty() ? p : where.system_root / p.relative_path();
}

/* The program we are, so that an installed tool finds the host installed beside it. */
fs::path
own_executable()
{
#if defined(__APPLE__)
	char buf[4096];
	uint32_t size = sizeof buf;
	if (_NSGetExecutablePath(buf, &size) != 0)
		return {};
	/* The path it was started by; resolve links as /proc/self/exe would. */
	std::error_code ec;
	auto p = fs::weakly_canonical(buf, ec);
	return ec ? fs::path(buf) : p;
#else
	std::error_code ec;
	auto p = fs::read_symlink("/proc/self/exe", ec);
	return ec ? fs::path() : p;
#endif
}

fs::path
host_to_copy(const settings &s)
{
	if (s.from)
		return fs::absolute(*s.from);
	auto self = own_executable();
	if (!self.empty()) {
		auto sibling = self.parent_path() / "ravlo-native-messaging";
		if (access(sibling.c_str(), X_OK) == 0)
			return sibling;
	}
#ifdef RAVLO_BUILT_HOST
	return RAVLO_BUILT_HOST;
#else
	return {};
#endif
}

bool
is_executable_file(const fs::path &p)
{
	std::error_code ec;
	return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

} // namespace

fs::path
chosen_host(const settings &s, const locations &where)
{
	if (s.host)
		return fs::absolute(*s.host).lexically_normal();
	return default_host_path(s.layout, where, s.system_wide);
}

int
install(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	auto host = chosen_host(s, where);
	if (!is_executable_file(s.system_wide ? with_root(host, where) : host))
		err << "warning: there is no executable host at " << host.string()
		    << " yet; run `ravlo-bridge install-host` or pass --host PATH\n";

	int status = exit_ok;
	for (const auto &b : browsers_for(s.layout)) {
		fs::path folder;
		std::error_code ec;
		if (s.system_wide) {
			folder = system_hosts_folder(b, where);
			if (folder.empty()) {
				report(out, b.name, "skipped (no system-wide folder)");
				continue;
			}
			fs::create_directories(folder, ec);
			if (ec) {
				report(out, b.name, "skipped (cannot create folder: " + ec.message() + ")", folder);
				continue;
			}
		} else {
			if (!fs::is_directory(profile_folder(b, where), ec)) {
				report(out, b.name, "skipped (not installed)");
				continue;
			}
			folder = user_hosts_folder(b, where);
			fs::create_directories(folder, ec);
			if (ec) {
				report(out, b.name, "failed (cannot create folder: " + ec.message() + ")", folder);
				status = exit_problems;
				continue;
			}
		}
		auto file = folder / manifest_file_name;
		try {
			auto outcome = write_file_atomically(file, manifest_text(b.kind, host, s.who), manifest_mode);
			report(out, b.name, outcome == write_outcome::written ? "written" : "unchanged", file);
		} catch (const std::system_error &e) {
			report(out, b.name, std::string("failed (") + e.what() + ")", file);
			status = exit_problems;
		}
	}
	return status;
}

int
uninstall(const settings &s, std::ostream &out, std::ostream &)
{
	auto where = locations_from_environment(s.system_root);
	int status = exit_ok;
	for (const auto &b : browsers_for(s.layout)) {
		fs::path folder = s.system_wide ? system_hosts_folder(b, where) : user_hosts_folder(b, where);
		if (folder.empty()) {
			report(out, b.name, "absent (no system-wide folder)");
			continue;
		}
		auto file = folder / manifest_file_name;
		std::error_code ec;
		if (!fs::exists(fs::symlink_status(file, ec))) {
			report(out, b.name, "absent");
			continue;
		}
		auto manifest = read_manifest(file);
		if (!manifest || !is_ours(*manifest)) {
			report(out, b.name, "kept (not ours)", file);
			continue;
		}
		if (!fs::remove(file, ec) || ec) {
			report(out, b.name, "failed (" + ec.message() + ")", file);
			status = exit_problems;
			continue;
		}
		report(out, b.name, "removed", file);
	}
	return status;
}

int
install_host(const settings &s, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	auto source = host_to_copy(s);
	if (source.empty() || !is_executable_file(source)) {
		err << "error: no built host to copy" << (source.empty() ? "" : " at " + source.string())
		    << "; build it first or pass --from PATH\n";
		return exit_problems;
	}
	auto target = chosen_host(s, where);
	if (s.system_wide)
		target = with_root(target, where);
	std::ifstream in(source, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	if (!in) {
		err << "error: cannot read " << source.string() << "\n";
		return exit_problems;
	}
	try {
		fs::create_directories(target.parent_path());
		auto outcome = write_file_atomically(target, bytes.str(), host_mode);
		out << "host " << (outcome == write_outcome::written ? "written" : "unchanged") << "  "
		    << target.string() << "\n";
	} catch (const std::exception &e) {
		err << "error: " << e.what() << "\n";
		return exit_problems;
	}
	return exit_ok;
}

} // namespace ravlo_bridge
