/* The subcommands of ravlo-bridge, each returning the process exit status. */
#ifndef RAVLO_BRIDGE_COMMANDS_H
#define RAVLO_BRIDGE_COMMANDS_H

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "browsers.h"
#include "manifest.h"

namespace ravlo_bridge {

struct settings {
	bool system_wide = false;
	platform layout = current_platform();         /* --layout: whose folders */
	std::optional<std::filesystem::path> host;   /* --host */
	std::optional<std::filesystem::path> from;   /* install-host --from */
	audience who;
	std::filesystem::path system_root;            /* --root */
	std::chrono::milliseconds timeout{10000};
};

/* Exit statuses of the tool itself (send passes the host's through). */
inline constexpr int exit_ok = 0;
inline constexpr int exit_problems = 1;     /* doctor found something, a write failed */
inline constexpr int exit_usage = 64;
inline constexpr int exit_cannot_run = 69;  /* send: no host to run, or it did not start */

int install(const settings &s, std::ostream &out, std::ostream &err);
int uninstall(const settings &s, std::ostream &out, std::ostream &err);
int install_host(const settings &s, std::ostream &out, std::ostream &err);
int doctor(const settings &s, std::ostream &out, std::ostream &err);
int send(const settings &s, const std::string &message, std::ostream &out, std::ostream &err);

/* The host that manifests point at: --host made absolute, or the default location. */
std::filesystem::path chosen_host(const settings &s, const locations &where);

} // namespace ravlo_bridge

#endif
