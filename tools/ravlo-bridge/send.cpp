/* send: one message through the host, as a browser would send it. */
#include <ostream>

#include <nlohmann/json.hpp>

#include "advice.h"
#include "bounded_json.h"
#include "commands.h"
#include "host_identity.h"
#include "host_process.h"
#include "host_reply.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

/* More than this is quoted by its first bytes and its size: a terminal is no place for a megabyte. */
constexpr std::size_t longest_printed_reply = 4096;

struct found_host {
	fs::path program;
	fs::path manifest;   /* empty: named with --host */
};

/* The host of the first of our manifests that a browser would find; below --root when staged. */
std::optional<found_host>
registered_host(const settings &s, const locations &where)
{
	for (const auto &r : registrations(s, where)) {
		if (r.file.empty())
			continue;
		auto m = read_manifest(r.file);
		if (!m || !is_ours(*m))
			continue;
		auto path = m->find("path");
		if (path != m->end() && path->is_string()) {
			fs::path host = path->get<std::string>();
			return found_host{s.system_wide ? with_root(host, where) : host, r.file};
		}
	}
	return std::nullopt;
}

} // namespace

int
send(const settings &s, const std::string &message, std::ostream &out, std::ostream &err)
{
	if (message.size() > send_input_limit) {
		err << "error: the message is over " << (send_input_limit >> 20)
		    << " MiB, far past what the host takes; nothing was sent\n";
		return exit_bad_data;
	}
	/* A browser sends only what it serialised itself: never text that is not JSON. */
	if (!parse_bounded_json(message)) {
		err << "error: the message is not JSON, which no browser would send; nothing was sent\n";
		return exit_bad_data;
	}
	auto where = locations_from_environment(s.system_root);
	std::optional<found_host> host;
	if (s.host)
		host = found_host{fs::absolute(*s.host), {}};
	else
		host = registered_host(s, where);
	if (!host) {
		err << "error: no registered host found; run `" << tool_command(true) << " install` or pass --host PATH\n";
		return exit_cannot_run;
	}

	host_invocation how;
	how.program = host->program;
	how.args = {origin_of(companion_extension_id)};
	how.cwd = host->program.parent_path();
	how.message = message;
	how.timeout = s.timeout.value_or(send_timeout);
	how.reading = host_invocation::one_frame;
	/* As a browser would run it: as the user whose home this is, never with root's rights. */
	if (!s.system_wide)
		how.as = per_user_identity(where.home, host->manifest);
	auto r = run_host(how);

	out << "host:   " << visible(host->program.string()) << "\n";
	if (r.identity_refused) {
		err << "error: the host was not run: " << visible(r.start_error)
		    << "; root does not run another user's program with its own rights\n";
		return exit_cannot_run;
	}
	if (!r.started) {
		err << "error: cannot start the host: " << visible(r.start_error) << "\n";
		return exit_cannot_run;
	}
	/* Browsers stop at the header: the body is never read, and the host is stopped. */
	if (r.oversize) {
		out << "reply:  (none: the header announces " << r.announced << " bytes)\n"
		    << "status: none, stopped at its header\n";
		err << "error: the host's output is not one whole frame that a browser accepts: its header announces "
		    << r.announced << " bytes, over the 1 MiB (" << browser_message_limit
		    << " bytes) that browsers take from a host; it was stopped there\n";
		return exit_bad_data;
	}
	if (r.reply)
		out << "reply:  " << visible(quoted_reply(*r.reply, longest_printed_reply)) << "\n";
	else if (r.stray_output.empty())
		out << "reply:  (none)\n";
	if (r.timed_out) {
		out << "status: none, no reply within " << how.timeout.count() / 1000 << " s; the host was stopped\n";
		return exit_cannot_run;
	}
	/* A browser drops such output and reports the host as broken, whatever its status. */
	if (!r.reply && !r.stray_output.empty()) {
		out << "reply:  (not one whole frame: " << r.stray_output.size() << " bytes)\n"
		    << "status: " << (r.signal != 0 ? "ended by signal " + std::to_string(r.signal)
		                                    : std::to_string(r.exit_status)) << "\n";
		err << "error: the host's output (" << r.stray_output.size()
		    << " bytes) is not one whole frame, which a browser rejects\n";
		return exit_bad_data;
	}
	/* What the status means is known of our host alone. */
	auto meaning = [&] { return is_our_host(host->program) ? " (" + status_meaning(r.exit_status) + ")" : ""; };
	if (r.stopped)
		out << "status: none, still running after its reply; it was stopped, as a browser stops it\n";
	else if (r.signal != 0)
		out << "status: ended by signal " << r.signal << "\n";
	else
		out << "status: " << r.exit_status << meaning() << "\n";
	/* Whatever its status, a host that wrote nothing gave no reply. */
	if (!r.reply)
		return exit_cannot_run;
	/* The host's own status is on the status line; ours says only that it was not 0. */
	return r.stopped || (r.signal == 0 && r.exit_status == 0) ? exit_ok : exit_host_status;
}

} // namespace ravlo_bridge
