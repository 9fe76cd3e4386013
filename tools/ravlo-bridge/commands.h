/* The subcommands of ravlo-bridge, each returning the process exit status. */
#ifndef RAVLO_BRIDGE_COMMANDS_H
#define RAVLO_BRIDGE_COMMANDS_H

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "browsers.h"
#include "manifest.h"

namespace ravlo_bridge {

struct settings {
	bool system_wide = false;
	platform layout = current_platform();         /* --layout: whose folders */
	std::optional<std::filesystem::path> host;   /* --host */
	std::optional<std::filesystem::path> from;   /* install-host --from */
	std::optional<std::filesystem::path> app;    /* --app: the application bundle */
	std::optional<std::filesystem::path> user_data_dir; /* --user-data-dir */
	std::vector<std::string> browsers;            /* --browser keys; empty: all */
	audience who;
	std::vector<std::string> leaving;             /* --remove-extension-id */
	bool force = false;                           /* --force */
	std::filesystem::path system_root;            /* --root */
	std::optional<std::chrono::milliseconds> timeout;
	bool json = false;                            /* doctor --json, repair --json */
};

/* A browser starts a host in well under a second; a hung one must not hold the doctor. */
inline constexpr std::chrono::milliseconds doctor_timeout{3000};
inline constexpr std::chrono::milliseconds send_timeout{10000};

/*
 * Exit statuses, one scheme for every command (sysexits(3) numbers where
 * one fits); --help and the README print the same table.
 */
inline constexpr int exit_ok = 0;
inline constexpr int exit_problems = 1;       /* left undone: a manifest kept, a file not written; doctor: problems */
inline constexpr int exit_host_status = 2;    /* send: the host answered but exited non-zero (printed) */
inline constexpr int exit_usage = 64;         /* EX_USAGE: nothing was touched */
inline constexpr int exit_bad_data = 65;      /* EX_DATAERR: a message or reply no browser would pass */
inline constexpr int exit_no_input = 66;      /* EX_NOINPUT: the host to register or copy is missing */
inline constexpr int exit_cannot_run = 69;    /* EX_UNAVAILABLE: send: no host to run, or no reply */
inline constexpr int exit_software = 70;      /* EX_SOFTWARE: an error of ours that escaped */
inline constexpr int exit_no_permission = 77; /* EX_NOPERM: not allowed to write or remove */
inline constexpr int exit_config = 78;        /* EX_CONFIG: HOME names no usable home; nothing was touched */

int install(const settings &s, std::ostream &out, std::ostream &err);
int uninstall(const settings &s, std::ostream &out, std::ostream &err);
int install_host(const settings &s, std::ostream &out, std::ostream &err);
int uninstall_host(const settings &s, std::ostream &out, std::ostream &err);
int doctor(const settings &s, std::ostream &out, std::ostream &err);
struct doctor_report;
/* The doctor's findings kept, not printed (errors still go to err); its exit status. */
int doctor_findings(const settings &s, doctor_report &into, std::ostream &err);
/* The host refuses messages over 256 KiB; send passes up to this, so that refusal can be seen. */
inline constexpr std::size_t send_input_limit = 4 << 20;
/* The doctor, then every fix it offers that needs neither sudo nor a person, then the doctor again. */
int repair(const settings &s, std::ostream &out, std::ostream &err);
int send(const settings &s, const std::string &message, std::ostream &out, std::ostream &err);
/* The host takes messages of at most 256 KiB: their base64, %-encoded, fits well within this. */
inline constexpr std::size_t decode_input_limit = 4 << 20;
int decode(const std::string &text, std::ostream &out, std::ostream &err);

/* The application bundle: --app, or the one this tool runs from. */
std::optional<std::filesystem::path> application_bundle(const settings &s);

/* The host that manifests point at: --host made absolute, the bundle's, or the default location. */
std::filesystem::path chosen_host(const settings &s, const locations &where);

/* The browsers --browser names, or all of the layout's. */
std::vector<const browser *> chosen_browsers(const settings &s);

/* A manifest a browser reads (browsers of one maker share the system-wide ones). */
struct registration {
	const browser *reader;
	std::string name;
	family kind;
	std::filesystem::path file;    /* empty: no system-wide folder */
	std::filesystem::path profile; /* per user: the profile folder found; empty when none */
};

/* What install, uninstall and doctor act on, in table order, one entry a browser. */
std::vector<registration> registrations(const settings &s, const locations &where);

} // namespace ravlo_bridge

#endif
