/*
 * Asks macOS's pluginkit about the Safari companion and judges whether the copy it names is one
 * that lasts. query_safari_companion runs the tool within the caller's time limit and passes its
 * output to parse_pluginkit only after exit status 0; otherwise the result carries query_error.
 * safari_copy_problem needs just a path, and answers with a sentence or, when it finds nothing
 * wrong, an empty string.
 */
#include "safari.h"

#include <cstdlib>
#include <sstream>

#include "bundle.h"
#include "host_process.h"
#include "ravlo_app.h"

namespace ravlo_bridge {

std::string
pluginkit_path()
{
	const char *p = std::getenv("RAVLO_PLUGINKIT");
	return p != nullptr && *p != '\0' ? p : "/usr/bin/pluginkit";
}

safari_companion
parse_pluginkit(const std::string &output, const std::string &bundle_id)
{
	/*
	 * "+    com.example.ext(1.0)\t<UUID>\t<date>\t/path/to.appex": the tag,
	 * spaces, the identifier and version, then tab-separated details.
	 */
	safari_companion c;
	// Set before any line is read, so output without a match still tells "not registered" from a
	// query that failed.
	c.queried = true;
	std::istringstream in(output);
	std::string line;
	while (std::getline(in, line)) {
		// The "(" ends the identifier: com.example.ext does not match com.example.ext2(1.0).
		auto id = line.find(bundle_id + "(");
		if (id == std::string::npos)
			continue;
		c.registered = true;
		auto tag = line.find_first_not_of(' ');
		// In "+    com.example.ext(1.0)" the tag is at 0 and the identifier at 5, giving '+'; with
		// no tag both positions are equal, giving a space.
		c.election = tag < id ? line[tag] : ' ';
		auto tab = line.rfind('\t');
		if (tab != std::string::npos && tab > id)
			c.path = line.substr(tab + 1);
		// A '+' line settles it; without one, the last matching line decides the election.
		if (c.election == '+')
			break;
	}
	return c;
}

safari_companion
query_safari_companion(std::chrono::milliseconds timeout)
{
	host_invocation how;
	how.program = pluginkit_path();
	how.args = {"-m", "-v", "-i", RAVLO_SAFARI_COMPANION_BUNDLE_ID};
	how.timeout = timeout;
	auto r = run_host(how);
	safari_companion c;
	if (!r.started)
		c.query_error = how.program.string() + " could not be started: " + r.start_error;
	else if (r.timed_out)
		c.query_error = how.program.string() + " did not answer in time";
	else if (r.oversize)
		c.query_error = how.program.string() + " printed more than the " + std::to_string(r.stray_output.size()) +
		                " bytes read from it; it was stopped";
	else if (r.exit_status != 0)
		c.query_error = how.program.string() + " exited with status " + std::to_string(r.exit_status);
	else
		return parse_pluginkit(r.stray_output, RAVLO_SAFARI_COMPANION_BUNDLE_ID);
	return c;
}

std::string
safari_copy_problem(const std::string &path, const std::optional<std::filesystem::path> &bundle)
{
	if (path.empty())
		return {};
	for (const char *passing : {"/Downloads/", "/DerivedData/"})
		if (path.find(passing) != std::string::npos)
			return path + " lies in " + std::string(passing).substr(1, std::string(passing).size() - 2) +
			       ", a copy that does not last";
	if (is_transient_location(path))
		return path + " is inside a disk image or a translocated copy, which vanishes";
	if (bundle) {
		// Compared as text, without resolving links: for /Applications/A.app, a path in /Users/x
		// begins with ".." and is refused.
		auto rel = std::filesystem::path(path).lexically_normal().lexically_relative(*bundle);
		if (rel.empty() || *rel.begin() == "..")
			return path + " is not the companion of " + bundle->string();
	}
	return {};
}

} // namespace ravlo_bridge
