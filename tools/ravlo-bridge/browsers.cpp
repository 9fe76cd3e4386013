#include "browsers.h"

#include <cstdlib>
#include <stdexcept>

#include "ravlo_app.h"

namespace ravlo_bridge {

platform
current_platform()
{
#if defined(__APPLE__)
	return platform::macos;
#else
	return platform::linux_os;
#endif
}

namespace {

/*
 * Chromium-family browsers read a NativeMessagingHosts folder inside their
 * user-data folder. Channels of one maker share the system-wide folder.
 */
browser
chromium_like(std::string name, base rel, std::string profile, std::string system_hosts)
{
	std::string hosts = profile + "/NativeMessagingHosts";
	return {std::move(name), family::chromium, rel, std::move(profile), std::move(hosts),
	    std::move(system_hosts)};
}

std::vector<browser>
linux_table()
{
	const std::string chrome_sys = "/etc/opt/chrome/native-messaging-hosts";
	const std::string edge_sys = "/etc/opt/edge/native-messaging-hosts";
	const base cfg = base::config_home;
	return {
	    chromium_like("Google Chrome", cfg, "google-chrome", chrome_sys),
	    chromium_like("Google Chrome Beta", cfg, "google-chrome-beta", chrome_sys),
	    chromium_like("Google Chrome Dev", cfg, "google-chrome-unstable", chrome_sys),
	    chromium_like("Google Chrome Canary", cfg, "google-chrome-canary", chrome_sys),
	    chromium_like("Chromium", cfg, "chromium", "/etc/chromium/native-messaging-hosts"),
	    chromium_like("Microsoft Edge", cfg, "microsoft-edge", edge_sys),
	    chromium_like("Microsoft Edge Beta", cfg, "microsoft-edge-beta", edge_sys),
	    chromium_like("Microsoft Edge Dev", cfg, "microsoft-edge-dev", edge_sys),
	    /* Brave, Vivaldi and Opera: their per-user folders only. */
	    chromium_like("Brave", cfg, "BraveSoftware/Brave-Browser", ""),
	    chromium_like("Vivaldi", cfg, "vivaldi", ""),
	    chromium_like("Opera", cfg, "opera", ""),
	    /* Firefox keeps host manifests beside its profiles, not in one. */
	    {"Firefox", family::firefox, base::home, ".mozilla", ".mozilla/native-messaging-hosts",
	        "/usr/lib/mozilla/native-messaging-hosts"},
	};
}

std::vector<browser>
macos_table()
{
	const std::string as = "Library/Application Support/";
	const std::string chrome_sys = "/Library/Google/Chrome/NativeMessagingHosts";
	const std::string edge_sys = "/Library/Microsoft/Edge/NativeMessagingHosts";
	const base h = base::home;
	return {
	    chromium_like("Google Chrome", h, as + "Google/Chrome", chrome_sys),
	    chromium_like("Google Chrome Beta", h, as + "Google/Chrome Beta", chrome_sys),
	    chromium_like("Google Chrome Dev", h, as + "Google/Chrome Dev", chrome_sys),
	    chromium_like("Google Chrome Canary", h, as + "Google/Chrome Canary", chrome_sys),
	    chromium_like("Chromium", h, as + "Chromium",
	        "/Library/Application Support/Chromium/NativeMessagingHosts"),
	    chromium_like("Microsoft Edge", h, as + "Microsoft Edge", edge_sys),
	    chromium_like("Microsoft Edge Beta", h, as + "Microsoft Edge Beta", edge_sys),
	    chromium_like("Microsoft Edge Dev", h, as + "Microsoft Edge Dev", edge_sys),
	    chromium_like("Microsoft Edge Canary", h, as + "Microsoft Edge Canary", edge_sys),
	    chromium_like("Brave", h, as + "BraveSoftware/Brave-Browser", ""),
	    chromium_like("Vivaldi", h, as + "Vivaldi", ""),
	    chromium_like("Opera", h, as + "com.operasoftware.Opera", ""),
	    chromium_like("Arc", h, as + "Arc/User Data", ""),
	    {"Firefox", family::firefox, h, as + "Firefox", as + "Mozilla/NativeMessagingHosts",
	        "/Library/Application Support/Mozilla/NativeMessagingHosts"},
	};
}

std::filesystem::path
relative_base(const browser &b, const locations &where)
{
	return b.relative_to == base::home ? where.home : where.config_home;
}

} // namespace

const std::vector<browser> &
browsers_for(platform p)
{
	static const std::vector<browser> linux_browsers = linux_table();
	static const std::vector<browser> macos_browsers = macos_table();
	return p == platform::macos ? macos_browsers : linux_browsers;
}

locations
locations_from_environment(const std::filesystem::path &system_root)
{
	const char *home = std::getenv("HOME");
	if (home == nullptr || *home != '/')
		throw std::runtime_error("HOME is not set to an absolute path");
	locations where;
	where.home = home;
	const char *xdg = std::getenv("XDG_CONFIG_HOME");
	/* Relative values are invalid by the base-directory rules, and ignored. */
	where.config_home = (xdg != nullptr && *xdg == '/') ? std::filesystem::path(xdg)
	                                                    : where.home / ".config";
	where.system_root = system_root;
	return where;
}

std::filesystem::path
profile_folder(const browser &b, const locations &where)
{
	return relative_base(b, where) / b.profile;
}

std::filesystem::path
user_hosts_folder(const browser &b, const locations &where)
{
	return relative_base(b, where) / b.user_hosts;
}

std::filesystem::path
system_hosts_folder(const browser &b, const locations &where)
{
	if (b.system_hosts.empty())
		return {};
	if (where.system_root.empty())
		return b.system_hosts;
	return where.system_root / std::filesystem::path(b.system_hosts).relative_path();
}

std::filesystem::path
default_host_path(platform p, const locations &where, bool system_wide)
{
	std::filesystem::path folder;
	if (p == platform::macos)
		folder = system_wide ? std::filesystem::path("/Library/Application Support/" RAVLO_APP_NAME "/bridge")
		                     : where.home / "Library/Application Support/" RAVLO_APP_NAME "/bridge";
	else
		folder = system_wide ? std::filesystem::path("/usr/local/lib/ravlo")
		                     : where.home / ".local/lib/ravlo";
	return folder / "ravlo-native-messaging";
}

std::filesystem::path
presence_folder(const locations &where)
{
	return where.home / "Library/Application Support" / RAVLO_APP_NAME;
}

} // namespace ravlo_bridge
