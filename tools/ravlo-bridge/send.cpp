/* send: one message through the host, as a browser would send it. */
#include <ostream>

#include "commands.h"
#include "host_process.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

/* The host of the first of our manifests that a browser would find. */
std::optional<fs::path>
registered_host(const settings &s, const locations &where)
{
	for (const auto &b : browsers_for(s.layout)) {
		auto folder = s.system_wide ? system_hosts_folder(b, where) : user_hosts_folder(b, where);
		if (folder.empty())
			continue;
		auto m = read_manifest(folder / manifest_file_name);
		if (!m || !is_ours(*m))
			continue;
		auto path = m->find("path");
		if (path != m->end() && path->is_string())
			return fs::path(path->get<std::string>());
	}
	return std::nullopt;
}

} // namespace

int
send(const settings &s, const std::string &message, std::ostream &out, std::ostream &err)
{
	auto where = locations_from_environment(s.system_root);
	std::optional<fs::path> host;
	if (s.host)
		host = fs::absolute(*s.host);
	else
		host = registered_host(s, where);
	if (!host) {
		err << "error: no registered host found; run `ravlo-bridge install` or pass --host PATH\n";
		return exit_cannot_run;
	}

	host_invocation how;
	how.program = *host;
	how.args = {origin_of(companion_extension_id)};
	how.cwd = host->parent_path();
	how.message = message;
	how.timeout = s.timeout;
	auto r = run_host(how);

	out << "host:   " << host->string() << "\n";
	if (!r.started) {
		err << "error: cannot start the host: " << r.start_error << "\n";
		return exit_cannot_run;
	}
	if (r.reply)
		out << "reply:  " << *r.reply << "\n";
	else if (r.stray_output.empty())
		out << "reply:  (none)\n";
	else
		out << "reply:  (not one whole frame: " << r.stray_output.size() << " bytes)\n";
	if (r.timed_out) {
		out << "status: none, no reply within " << s.timeout.count() / 1000 << " s; the host was stopped\n";
		return exit_cannot_run;
	}
	if (r.signal != 0) {
		out << "status: ended by signal " << r.signal << "\n";
		return exit_cannot_run;
	}
	out << "status: " << r.exit_status << " (" << status_meaning(r.exit_status) << ")\n";
	return r.exit_status;
}

} // namespace ravlo_bridge
