#include "browsers.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fnmatch.h>
#include <sys/stat.h>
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
chromium_like(std::string key, std::string name, base rel, std::string profile, std::string system_hosts)
{
	place hosts{rel, profile + "/NativeMessagingHosts"};
	return {std::move(key), std::move(name), family::chromium, {{rel, std::move(profile)}}, std::move(hosts),
	    std::move(system_hosts)};
}

/* Firefox and its forks keep host manifests beside their profiles, not in one. */
browser
firefox_like(std::string key, std::string name, std::vector<place> profiles, place hosts,
    std::string system_hosts)
{
	return {std::move(key), std::move(name), family::firefox, std::move(profiles), std::move(hosts),
	    std::move(system_hosts)};
}

std::vector<browser>
linux_table()
{
	const std::string chrome_sys = "/etc/opt/chrome/native-messaging-hosts";
	const std::string edge_sys = "/etc/opt/edge/native-messaging-hosts";
	const base cfg = base::config_home;
	const base h = base::home;
	const std::string tor_data = "torbrowser/tbb/{x86_64}/tor-browser_{en-US}/Browser/TorBrowser/Data/Browser";
	return {
	    chromium_like("chrome", "Google Chrome", cfg, "google-chrome", chrome_sys),
	    chromium_like("chrome-beta", "Google Chrome Beta", cfg, "google-chrome-beta", chrome_sys),
	    chromium_like("chrome-dev", "Google Chrome Dev", cfg, "google-chrome-unstable", chrome_sys),
	    chromium_like("chrome-canary", "Google Chrome Canary", cfg, "google-chrome-canary", chrome_sys),
	    chromium_like("chromium", "Chromium", cfg, "chromium", "/etc/chromium/native-messaging-hosts"),
	    chromium_like("edge", "Microsoft Edge", cfg, "microsoft-edge", edge_sys),
	    chromium_like("edge-beta", "Microsoft Edge Beta", cfg, "microsoft-edge-beta", edge_sys),
	    chromium_like("edge-dev", "Microsoft Edge Dev", cfg, "microsoft-edge-dev", edge_sys),
	    /* Brave, Vivaldi and Opera: their per-user folders only. */
	    chromium_like("brave", "Brave", cfg, "BraveSoftware/Brave-Browser", ""),
	    chromium_like("vivaldi", "Vivaldi", cfg, "vivaldi", ""),
	    /* aclap-dev/vdhcoapp, config.toml: ~/.config/vivaldi-snapshot/NativeMessagingHosts */
	    chromium_like("vivaldi-snapshot", "Vivaldi Snapshot", cfg, "vivaldi-snapshot", ""),
	    chromium_like("opera", "Opera", cfg, "opera", ""),
	    /*
	     * Firefox 147 and later create ~/.config/mozilla on first start,
	     * yet still read host manifests only from ~/.mozilla.
	     */
	    firefox_like("firefox", "Firefox", {{h, ".mozilla"}, {cfg, "mozilla"}},
	        {h, ".mozilla/native-messaging-hosts"}, "/usr/lib/mozilla/native-messaging-hosts"),
	    /* keepassxreboot/keepassxc, src/browser/NativeMessageInstaller.cpp, and
	     * nix-community/home-manager, modules/misc/mozilla-messaging-hosts.nix:
	     * ~/.librewolf/native-messaging-hosts */
	    firefox_like("librewolf", "LibreWolf", {{h, ".librewolf"}}, {h, ".librewolf/native-messaging-hosts"}, ""),
	    /* keepassxreboot/keepassxc, src/browser/NativeMessageInstaller.cpp: the
	     * torbrowser-launcher layout under $XDG_DATA_HOME. Its folder is named
	     * for the machine and the locale (torproject/torbrowser-launcher,
	     * torbrowser_launcher/common.py: tbb/ + architecture + /tor-browser_ +
	     * language, such as i686 and de or es-ES), so any of them is found. */
	    firefox_like("tor-browser", "Tor Browser",
	        {{base::data_home, tor_data}}, {base::data_home, tor_data + "/.mozilla/native-messaging-hosts"}, ""),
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
	    chromium_like("chrome", "Google Chrome", h, as + "Google/Chrome", chrome_sys),
	    chromium_like("chrome-beta", "Google Chrome Beta", h, as + "Google/Chrome Beta", chrome_sys),
	    chromium_like("chrome-dev", "Google Chrome Dev", h, as + "Google/Chrome Dev", chrome_sys),
	    chromium_like("chrome-canary", "Google Chrome Canary", h, as + "Google/Chrome Canary", chrome_sys),
	    chromium_like("chromium", "Chromium", h, as + "Chromium",
	        "/Library/Application Support/Chromium/NativeMessagingHosts"),
	    chromium_like("edge", "Microsoft Edge", h, as + "Microsoft Edge", edge_sys),
	    chromium_like("edge-beta", "Microsoft Edge Beta", h, as + "Microsoft Edge Beta", edge_sys),
	    chromium_like("edge-dev", "Microsoft Edge Dev", h, as + "Microsoft Edge Dev", edge_sys),
	    chromium_like("edge-canary", "Microsoft Edge Canary", h, as + "Microsoft Edge Canary", edge_sys),
	    chromium_like("brave", "Brave", h, as + "BraveSoftware/Brave-Browser", ""),
	    /* Homebrew/homebrew-cask, Casks/c/choosy.rb: its uninstall list names the
	     * manifests that a native-messaging app wrote for these three. */
	    chromium_like("brave-beta", "Brave Beta", h, as + "BraveSoftware/Brave-Browser-Beta", ""),
	    chromium_like("brave-nightly", "Brave Nightly", h, as + "BraveSoftware/Brave-Browser-Nightly", ""),
	    chromium_like("vivaldi", "Vivaldi", h, as + "Vivaldi", ""),
	    chromium_like("vivaldi-snapshot", "Vivaldi Snapshot", h, as + "Vivaldi Snapshot", ""),
	    chromium_like("opera", "Opera", h, as + "com.operasoftware.Opera", ""),
	    chromium_like("arc", "Arc", h, as + "Arc/User Data", ""),
	    firefox_like("firefox", "Firefox", {{h, as + "Firefox"}}, {h, as + "Mozilla/NativeMessagingHosts"},
	        "/Library/Application Support/Mozilla/NativeMessagingHosts"),
	    /* keepassxreboot/keepassxc, src/browser/NativeMessageInstaller.cpp, and
	     * nix-community/home-manager, modules/misc/mozilla-messaging-hosts.nix:
	     * ~/Library/Application Support/LibreWolf/NativeMessagingHosts */
	    firefox_like("librewolf", "LibreWolf", {{h, as + "LibreWolf"}}, {h, as + "LibreWolf/NativeMessagingHosts"},
	        ""),
	    /* keepassxreboot/keepassxc, src/browser/NativeMessageInstaller.cpp:
	     * ~/Library/Application Support/TorBrowser-Data/Browser/Mozilla/NativeMessagingHosts */
	    firefox_like("tor-browser", "Tor Browser", {{h, as + "TorBrowser-Data"}},
	        {h, as + "TorBrowser-Data/Browser/Mozilla/NativeMessagingHosts"}, ""),
	};
}

/* An absolute value, or nothing: relative ones are invalid by the base-directory rules. */
std::filesystem::path
xdg(const char *name, const std::filesystem::path &fallback)
{
	const char *v = std::getenv(name);
	return (v != nullptr && *v == '/') ? std::filesystem::path(v) : fallback;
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
	locations where;
	where.system_root = system_root;
	const char *home = std::getenv("HOME");
	if (home == nullptr || home_unusable().kind != home_trouble::none)
		return where;
	where.home = home;
	where.config_home = xdg("XDG_CONFIG_HOME", where.home / ".config");
	where.data_home = xdg("XDG_DATA_HOME", where.home / ".local/share");
	return where;
}

home_trouble
home_unusable()
{
	const std::string set = "set it to the absolute path of your home folder and run this again";
	const char *home = std::getenv("HOME");
	if (home == nullptr)
		return {home_trouble::unset, "HOME is not set", set};
	if (*home == '\0')
		return {home_trouble::unset, "HOME is empty", set};
	if (*home != '/')
		return {home_trouble::unset, "HOME is relative (" + std::string(home) + ")", set};
	/* No call opens a path this long: every folder below it would look missing. */
	if (std::strlen(home) >= PATH_MAX)
		return {home_trouble::too_long,
		    "HOME is " + std::to_string(std::strlen(home)) + " bytes long, and the system opens no path of " +
		        std::to_string(PATH_MAX) + " bytes or more",
		    "use a home folder whose path is shorter"};
	/* /dev/null, or a file: what a service account or a sandbox sets, where nothing can be made. */
	struct stat st {};
	if (::stat(home, &st) == 0 && !S_ISDIR(st.st_mode))
		return {home_trouble::not_a_folder, "HOME (" + std::string(home) + ") is not a folder", set};
	return {};
}

void
require_home(const locations &where)
{
	if (where.home.empty()) {
		auto trouble = home_unusable();
		if (trouble.kind == home_trouble::none)
			trouble = {home_trouble::unset, "HOME is not set to an absolute path",
			    "set it to the absolute path of your home folder and run this again"};
		throw environment_error(trouble.why + "; " + trouble.remedy);
	}
}

/*
 * folder / pattern, each name part with a braced word matched against the
 * folders that exist (the first in name order), or given that word when
 * none matches.
 */
std::filesystem::path
matched(const std::filesystem::path &folder, const std::string &pattern)
{
	std::filesystem::path out = folder;
	for (const auto &part : std::filesystem::path(pattern)) {
		std::string name = part.string();
		auto open = name.find('{'), close = name.find('}');
		if (open == std::string::npos || close == std::string::npos || close < open) {
			out /= part;
			continue;
		}
		const std::string glob = name.substr(0, open) + "*" + name.substr(close + 1);
		std::vector<std::string> found;
		std::error_code ec;
		for (std::filesystem::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
			if (it->is_directory(ec) && ::fnmatch(glob.c_str(), it->path().filename().c_str(), 0) == 0)
				found.push_back(it->path().filename().string());
		std::sort(found.begin(), found.end());
		out /= found.empty() ? name.substr(0, open) + name.substr(open + 1, close - open - 1) + name.substr(close + 1)
		                     : found.front();
	}
	return out;
}

std::filesystem::path
resolve(const place &p, const locations &where)
{
	require_home(where);
	switch (p.relative_to) {
	case base::home: return matched(where.home, p.path);
	case base::config_home: return matched(where.config_home, p.path);
	case base::data_home: return matched(where.data_home, p.path);
	}
	return {};
}

std::filesystem::path
existing_profile(const browser &b, const locations &where)
{
	for (const auto &p : b.profiles) {
		std::error_code ec;
		auto folder = resolve(p, where);
		if (std::filesystem::is_directory(folder, ec))
			return folder;
	}
	return {};
}

std::filesystem::path
user_hosts_folder(const browser &b, const locations &where)
{
	return resolve(b.user_hosts, where);
}

std::filesystem::path
with_root(const std::filesystem::path &p, const locations &where)
{
	return where.system_root.empty() ? p : where.system_root / p.relative_path();
}

std::filesystem::path
system_hosts_folder(const browser &b, const locations &where)
{
	if (b.system_hosts.empty())
		return {};
	return with_root(b.system_hosts, where);
}

std::filesystem::path
default_host_path(platform p, const locations &where, bool system_wide)
{
	if (!system_wide)
		require_home(where);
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
	require_home(where);
	return where.home / "Library/Application Support" / RAVLO_APP_NAME;
}

} // namespace ravlo_bridge
