/*
 * doctor: checks every registration the way its browser would use it, and
 * says in plain words how to fix what is wrong. The fixes name the messages
 * users see in the browser, so that they can match their symptom.
 */
#include <cstdio>
#include <ostream>

#include <unistd.h>

#include "commands.h"
#include "host_process.h"
#include "ravlo_app.h"

#ifndef RAVLO_BRIDGE_VERSION
#error "RAVLO_BRIDGE_VERSION must name the host's version"
#endif

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

const std::string expected_ping =
    R"({"ok":true,"app":")" RAVLO_APP_NAME R"(","bridge":")" RAVLO_BRIDGE_VERSION R"("})";

const char not_found[] = "The browser reports \"Specified native messaging host not found.\" ";
const char forbidden[] = "The browser reports \"Access to the specified native messaging host is forbidden.\" ";
const char exited[] = "The browser reports \"Native host has exited.\" or \"Failed to start native messaging host.\" ";

enum class mark { ok, fail, skip };

struct check {
	std::string label;
	mark result;
	std::string detail;
	std::string fix;
};

struct section {
	std::string title;
	std::string note;
	std::vector<check> checks;
};

std::string
shell_quote(const std::string &s)
{
	if (s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%_+=:,./-") ==
	        std::string::npos &&
	    !s.empty())
		return s;
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

/* The install command that would produce what this doctor run expects. */
std::string
install_command(const settings &s, const std::optional<fs::path> &host = std::nullopt)
{
	std::string cmd = "ravlo-bridge install";
	if (s.system_wide)
		cmd += " --system";
	if (host)
		cmd += " --host " + shell_quote(host->string());
	else if (s.host)
		cmd += " --host " + shell_quote(fs::absolute(*s.host).string());
	for (const auto &id : s.who.extension_ids)
		cmd += " --extension-id " + id;
	for (const auto &id : s.who.firefox_extension_ids)
		cmd += " --firefox-extension-id " + shell_quote(id);
	return cmd;
}

std::vector<std::string>
missing_from(const nlohmann::json &list, const std::vector<std::string> &wanted)
{
	std::vector<std::string> missing;
	for (const auto &w : wanted) {
		bool found = false;
		if (list.is_array())
			for (const auto &item : list)
				found = found || (item.is_string() && item.get<std::string>() == w);
		if (!found)
			missing.push_back(w);
	}
	return missing;
}

std::string
joined(const std::vector<std::string> &items)
{
	std::string out;
	for (const auto &i : items)
		out += (out.empty() ? "" : ", ") + i;
	return out;
}

std::vector<std::string>
minimal_environment(const locations &where)
{
	return {"HOME=" + where.home.string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
}

/* The ping, run as this browser runs the host. */
check
ping_check(const settings &s, const browser &b, const fs::path &manifest, const fs::path &host,
    const locations &where)
{
	host_invocation how;
	how.program = host;
	if (b.kind == family::firefox)
		how.args = {manifest.string(), firefox_ids(s.who).front()};
	else
		how.args = {origin_of(chromium_ids(s.who).front())};
	how.cwd = host.parent_path();
	how.env = minimal_environment(where);
	how.message = R"({"action":"ping"})";
	how.timeout = s.timeout;
	auto r = run_host(how);

	check c{"host answers \"ping\"", mark::fail, "", ""};
	c.fix = std::string(exited) +
	        "Put a working host in place with `ravlo-bridge install-host`, then try it by hand: "
	        "ravlo-bridge send '{\"action\":\"ping\"}'";
	if (!r.started)
		c.detail = "it could not be started: " + r.start_error;
	else if (r.timed_out)
		c.detail = "no reply within " + std::to_string(s.timeout.count() / 1000) +
		           " s; it was stopped";
	else if (r.signal != 0)
		c.detail = "it was ended by signal " + std::to_string(r.signal);
	else if (r.exit_status != 0)
		c.detail = "it exited with status " + std::to_string(r.exit_status) + " (" +
		           status_meaning(r.exit_status) + ")";
	else if (!r.reply)
		c.detail = "its output was not one reply frame (" + std::to_string(r.stray_output.size()) +
		           " bytes)";
	else if (*r.reply != expected_ping)
		c.detail = "it replied " + *r.reply + ", expected " + expected_ping;
	else {
		c.result = mark::ok;
		c.fix.clear();
	}
	return c;
}

section
check_manifest(const settings &s, const browser &b, const fs::path &file, const locations &where)
{
	section sec{b.name, file.string(), {}};
	auto &checks = sec.checks;
	auto add = [&](std::string label, bool ok, std::string detail, std::string fix) {
		checks.push_back({std::move(label), ok ? mark::ok : mark::fail, ok ? "" : std::move(detail),
		    ok ? "" : std::move(fix)});
		return ok;
	};
	auto skip_rest = [&](std::initializer_list<const char *> labels) {
		for (const char *l : labels)
			checks.push_back({l, mark::skip, "", ""});
	};

	std::error_code ec;
	if (!add("manifest present", fs::is_regular_file(file, ec), "no file here",
	        std::string(not_found) + "Register the host: " + install_command(s))) {
		skip_rest({"valid JSON", "name matches the file name", "type is stdio", "host path is absolute",
		    "host present and executable", "allowed extensions", "host answers \"ping\""});
		return sec;
	}
	auto manifest = read_manifest(file);
	if (!add("valid JSON", manifest && manifest->is_object(), "the file is not a JSON object",
	        std::string(not_found) + "Write it afresh: " + install_command(s))) {
		skip_rest({"name matches the file name", "type is stdio", "host path is absolute",
		    "host present and executable", "allowed extensions", "host answers \"ping\""});
		return sec;
	}
	const auto &m = *manifest;
	auto text = [&](const char *key) {
		auto it = m.find(key);
		return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
	};
	std::string name = text("name");
	add("name matches the file name", name == host_name && file.filename() == name + ".json",
	    "\"name\" is \"" + name + "\" in " + file.filename().string(),
	    std::string(not_found) + "The name must be " + host_name + ", as the file name without .json: " +
	        install_command(s));
	add("type is stdio", text("type") == "stdio", "\"type\" is \"" + text("type") + "\"",
	    std::string(not_found) + "Write it afresh: " + install_command(s));

	fs::path host = text("path");
	bool absolute = add("host path is absolute", host.is_absolute(),
	    host.empty() ? "no \"path\"" : "\"" + host.string() + "\" is relative",
	    std::string(not_found) + "Point it at the host by its absolute path: " +
	        (host.empty() ? install_command(s) : install_command(s, fs::absolute(host).lexically_normal())));
	bool runnable = false;
	if (absolute) {
		bool exists = fs::exists(host, ec);
		bool regular = fs::is_regular_file(host, ec);
		bool executable = regular && access(host.c_str(), X_OK) == 0;
		std::string detail = !exists ? host.string() + " does not exist"
		                     : !regular ? host.string() + " is not a file"
		                                : host.string() + " is not executable";
		std::string fix = exists && regular
		                      ? std::string(exited) + "Make it executable: chmod 755 " + shell_quote(host.string())
		                      : std::string(exited) + "Put the host there with `ravlo-bridge install-host`, "
		                                              "or register the host where it is: " +
		                            install_command(s, fs::path("/path/to/ravlo-native-messaging"));
		runnable = add("host present and executable", executable, detail, fix);
	} else {
		skip_rest({"host present and executable"});
	}

	if (b.kind == family::firefox) {
		auto missing = missing_from(m.value("allowed_extensions", nlohmann::json()), firefox_ids(s.who));
		std::string fix = std::string(forbidden) + "Allow the add-on: " + install_command(s);
		if (s.who.firefox_extension_ids.empty())
			fix += " (add --firefox-extension-id ID for another add-on id)";
		add("allowed extensions include " + joined(firefox_ids(s.who)), missing.empty(),
		    "missing: " + joined(missing), fix);
	} else {
		std::vector<std::string> origins;
		for (const auto &id : chromium_ids(s.who))
			origins.push_back(origin_of(id));
		auto missing = missing_from(m.value("allowed_origins", nlohmann::json()), origins);
		std::string fix = std::string(forbidden) + "Allow the extension: " + install_command(s);
		if (s.who.extension_ids.empty())
			fix += " (add --extension-id ID for a development build's id)";
		add("allowed origins include the companion" +
		        std::string(s.who.extension_ids.empty() ? "" : " and " + joined(s.who.extension_ids)),
		    missing.empty(), "missing: " + joined(missing), fix);
	}

	if (runnable)
		checks.push_back(ping_check(s, b, file, host, where));
	else
		skip_rest({"host answers \"ping\""});
	return sec;
}

section
check_presence_folder(const locations &where)
{
	section sec{"Presence files", presence_folder(where).string(), {}};
	auto parent = presence_folder(where).parent_path();
	std::error_code ec;
	check c{"parent folder exists and is writable", mark::ok, "", ""};
	if (!fs::is_directory(parent, ec)) {
		c.result = mark::fail;
		c.detail = parent.string() + (fs::exists(parent, ec) ? " is not a folder" : " does not exist");
		c.fix = "The host replies \"presence_write_failed\" without it. Create it: mkdir -p " +
		        shell_quote(parent.string());
	} else if (access(parent.c_str(), W_OK | X_OK) != 0) {
		c.result = mark::fail;
		c.detail = parent.string() + " is not writable";
		c.fix = "The host replies \"presence_write_failed\". Give yourself write access: chmod u+w " +
		        shell_quote(parent.string());
	}
	sec.checks.push_back(c);

	auto folder = presence_folder(where);
	if (c.result == mark::ok && fs::exists(fs::symlink_status(folder, ec))) {
		check f{"presence folder is a writable folder", mark::ok, "", ""};
		if (!fs::is_directory(folder, ec) || access(folder.c_str(), W_OK | X_OK) != 0) {
			f.result = mark::fail;
			f.detail = folder.string() + (fs::is_directory(folder, ec) ? " is not writable" : " is not a folder");
			f.fix = "The host replies \"presence_write_failed\". Move it aside so the host can create "
			        "the folder, or make it writable.";
		}
		sec.checks.push_back(f);
	}
	return sec;
}

void
print(std::ostream &out, const section &sec)
{
	char title[64];
	std::snprintf(title, sizeof title, "%-22s ", sec.title.c_str());
	out << title << sec.note << "\n";
	for (const auto &c : sec.checks) {
		out << (c.result == mark::ok ? "  [ok]   " : c.result == mark::fail ? "  [FAIL] " : "  [--]   ")
		    << c.label;
		if (!c.detail.empty())
			out << ": " << c.detail;
		out << "\n";
		if (!c.fix.empty())
			out << "         fix: " << c.fix << "\n";
	}
}

} // namespace

int
doctor(const settings &s, std::ostream &out, std::ostream &)
{
	auto where = locations_from_environment(s.system_root);
	std::vector<section> sections;
	std::vector<std::string> not_installed;
	for (const auto &b : browsers_for(s.layout)) {
		std::error_code ec;
		if (s.system_wide) {
			auto folder = system_hosts_folder(b, where);
			if (folder.empty() || !fs::exists(folder / manifest_file_name, ec)) {
				not_installed.push_back(b.name);
				continue;
			}
			sections.push_back(check_manifest(s, b, folder / manifest_file_name, where));
		} else {
			auto file = user_hosts_folder(b, where) / manifest_file_name;
			/* A manifest left behind by a removed browser is still checked. */
			if (!fs::is_directory(profile_folder(b, where), ec) && !fs::exists(file, ec)) {
				not_installed.push_back(b.name);
				continue;
			}
			sections.push_back(check_manifest(s, b, file, where));
		}
	}
	if (sections.empty()) {
		section none{"Browsers", "", {}};
		none.checks.push_back({s.system_wide ? "a system-wide registration" : "a supported browser",
		    mark::fail, s.system_wide ? "none found" : "no profile folder of any supported browser",
		    s.system_wide ? "Register the host for all users: " + install_command(s)
		                  : "Start your browser once, so that it creates its profile folder, then: " +
		                        install_command(s)});
		sections.push_back(none);
	}
	sections.push_back(check_presence_folder(where));

	int failures = 0;
	for (const auto &sec : sections) {
		print(out, sec);
		for (const auto &c : sec.checks)
			failures += c.result == mark::fail;
	}
	if (!not_installed.empty())
		out << (s.system_wide ? "Not registered system-wide: " : "Not installed: ") << joined(not_installed)
		    << "\n";
	if (failures == 0) {
		out << "All checks passed.\n";
		return exit_ok;
	}
	out << failures << (failures == 1 ? " problem" : " problems") << " found.\n";
	return exit_problems;
}

} // namespace ravlo_bridge
