/*
 * The browsers the bridge registers with, and where each looks for the
 * manifests of native-messaging hosts: per user (inside or beside the
 * browser's own profile folder) and system-wide.
 */
#ifndef RAVLO_BRIDGE_BROWSERS_H
#define RAVLO_BRIDGE_BROWSERS_H

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ravlo_bridge {

/* Not "linux": GNU dialects predefine that as a macro. */
enum class platform { linux_os, macos };

/* The platform this tool was built for. */
platform current_platform();

/* Chromium-family browsers check extension origins; Firefox checks add-on ids. */
enum class family { chromium, firefox };

/* What a relative folder of the table is relative to. */
enum class base {
	home,        /* $HOME */
	config_home, /* $XDG_CONFIG_HOME, or $HOME/.config (Linux Chromium builds honour it) */
	data_home    /* $XDG_DATA_HOME, or $HOME/.local/share */
};

/*
 * A folder of the table. A name part in braces, "tor-browser_{en-US}",
 * stands for whatever an installer put there: the first existing folder
 * that matches, in name order, or the braced text when none does.
 */
struct place {
	base relative_to;
	std::string path;
};

struct browser {
	std::string key;              /* for --browser: "chrome-beta" */
	std::string name;             /* as the user knows it: "Google Chrome Beta" */
	family kind;
	std::vector<place> profiles;  /* any of them existing means "used by this user" */
	place user_hosts;             /* per-user manifest folder */
	std::string system_hosts;     /* absolute; empty when it reads none we can rely on */
};

const std::vector<browser> &browsers_for(platform p);

/* The folders that the table's relative paths hang from, and a prefix for
 * system-wide folders (empty in real use; a staging folder for packagers).
 * home is empty when HOME is unusable: only per-user work needs it. */
struct locations {
	std::filesystem::path home;
	std::filesystem::path config_home;
	std::filesystem::path data_home;
	std::filesystem::path system_root;
};

locations locations_from_environment(const std::filesystem::path &system_root);

/* What the environment lacks for the work asked: said as is, not as a fault of ours. */
struct environment_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

/* Throws environment_error when HOME was unusable. */
void require_home(const locations &where);

/* What is wrong with HOME, in words ("HOME is not set", …), and what mends it; kind none when nothing is. */
struct home_trouble {
	enum { none, unset, too_long, not_a_folder } kind = none;
	std::string why;
	std::string remedy;   /* "set it to …" */
};
home_trouble home_unusable();

std::filesystem::path resolve(const place &p, const locations &where);
/* The first profile folder that exists, or empty. */
std::filesystem::path existing_profile(const browser &b, const locations &where);
std::filesystem::path user_hosts_folder(const browser &b, const locations &where);
/* Empty when the browser has no system-wide folder. */
std::filesystem::path system_hosts_folder(const browser &b, const locations &where);

/* A system-wide path as written under the staging root. */
std::filesystem::path with_root(const std::filesystem::path &p, const locations &where);

/* Where `install-host` puts the host by default, and so where manifests
 * point when no --host is given. System-wide, this is the final path: a
 * staging root is applied only where files are written. */
std::filesystem::path default_host_path(platform p, const locations &where, bool system_wide);

/* The application support folder that the host writes presence files to. */
std::filesystem::path presence_folder(const locations &where);

} // namespace ravlo_bridge

#endif
