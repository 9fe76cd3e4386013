/* send: one message through the host, as a browser would send it. */
#include <ostream>

#include <nlohmann/json.hpp>

#include "advice.h"
#include "commands.h"
#include "host_process.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t browser_reply_limit = 1024 * 1024;

/* The host of the first of our manifests that a browser would find. */
std::optional<fs::path>
registered_host(const settings &s, const locations &where)
{
	for (const auto &r : registrations(s, where)) {
		if (r.file.empty())
			continue;
		auto m = read_manifest(r.file);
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
	/* A browser sends only what it serialised itself: never text that is not JSON. */
	if (nlohmann::json::parse(message, nullptr, false).is_discarded()) {
		err << "error: the message is not JSON, which no browser would send; nothing was sent\n";
		return exit_bad_data;
	}
	std::optional<fs::path> host;
	if (s.host)
		host = fs::absolute(*s.host);
	else
		host = registered_host(s, locations_from_environment(s.system_root));
	if (!host) {
		err << "error: no registered host found; run `" << tool_command() << " install` or pass --host PATH\n";
		return exit_cannot_run;
	}

	host_invocation how;
	how.program = *host;
	how.args = {origin_of(companion_extension_id)};
	how.cwd = host->parent_path();
	how.message = message;
	how.timeout = s.timeout.value_or(send_timeout);
	auto r = run_host(how);

	out << "host:   " << visible(host->string()) << "\n";
	if (!r.started) {
		err << "error: cannot start the host: " << r.start_error << "\n";
		return exit_cannot_run;
	}
	if (r.reply)
		out << "reply:  " << visible(*r.reply) << "\n";
	else if (r.stray_output.empty())
		out << "reply:  (none)\n";
	if (r.timed_out) {
		out << "status: none, no reply within " << how.timeout.count() / 1000 << " s; the host was stopped\n";
		return exit_cannot_run;
	}
	if (r.signal != 0) {
		out << "status: ended by signal " << r.signal << "\n";
		return exit_cannot_run;
	}
	/* A browser drops such output and reports the host as broken, whatever its status. */
	if (!r.reply && !r.stray_output.empty()) {
		out << "reply:  (not one whole frame: " << r.stray_output.size() << " bytes)\n"
		    << "status: " << r.exit_status << "\n";
		err << "error: the host's output (" << r.stray_output.size()
		    << " bytes) is not one whole frame, which a browser rejects\n";
		return exit_bad_data;
	}
	out << "status: " << r.exit_status << " (" << status_meaning(r.exit_status) << ")\n";
	/* Chromium and Firefox both drop a host's message over 1 MiB, and the host with it. */
	if (r.reply && r.reply->size() > browser_reply_limit) {
		err << "error: the host's reply is " << r.reply->size() << " bytes, over the 1 MiB ("
		    << browser_reply_limit << " bytes) that browsers accept from a host\n";
		return exit_bad_data;
	}
	/* The host's own status is on the status line; ours says only that it was not 0. */
	return r.exit_status == 0 ? exit_ok : exit_host_status;
}

} // namespace ravlo_bridge
