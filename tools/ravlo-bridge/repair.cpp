/*
 * repair: the doctor, then its fixes, then the doctor again. Only what
 * needs neither an administrator nor a person is run: sudo never is, and
 * nothing a user might want is deleted (the planner moves such things
 * aside; the one removal it offers is of the half-written temporaries our
 * own writers left, which repair runs only while every name it removes is
 * such a temporary). Each problem's steps run in order, each only after
 * the one before succeeded, each bounded in time; then the doctor checks
 * again, and its report is what repair answers, with the steps it took.
 */
#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "advice.h"
#include "commands.h"
#include "host_identity.h"
#include "host_process.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

/* install-host copies a few MiB; a step still running after this is stuck. */
constexpr std::chrono::seconds step_timeout{60};

/* What one step of a fix came to. */
struct step_record {
	std::string code;
	std::vector<std::string> argv;
	bool ran = false;
	int exit_status = -1;          /* when it ran and exited by itself */
	std::string why;               /* not run, or did not succeed: in words */
};

/* The doctor's document, and its exit status; null when it printed none. */
ordered_json
examine(const settings &s, int &status, std::ostream &err)
{
	settings as_json = s;
	as_json.json = true;
	std::ostringstream doc;
	status = doctor(as_json, doc, err);
	auto j = ordered_json::parse(doc.str(), nullptr, false);
	return j.is_discarded() ? ordered_json() : j;
}

/* name.tmp.DIGITS: what our writers leave when they are interrupted, and nothing else. */
bool
our_temporary(const std::string &path)
{
	auto name = fs::path(path).filename().string();
	auto at = name.rfind(".tmp.");
	if (at == std::string::npos || at == 0 || at + 5 == name.size())
		return false;
	for (auto i = at + 5; i < name.size(); i++)
		if (!std::isdigit(static_cast<unsigned char>(name[i])))
			return false;
	return true;
}

/* Why repair leaves this fix to someone else; empty when it runs it. */
std::string
left_to_others(const settings &s, const ordered_json &fix)
{
	if (!fix.is_array() || fix.empty())
		return "no command mends it: a person must act, as its advice says";
	for (const auto &argv : fix) {
		if (!argv.is_array() || argv.empty() || !argv[0].is_string())
			return "its fix is not a command";
		auto program = argv[0].get<std::string>();
		if (program == "sudo")
			return "it needs an administrator (sudo), which repair never runs";
		/* Run as root, a per-user repair must not decide for every user of the machine. */
		if (!s.system_wide && std::find(argv.begin(), argv.end(), "--system") != argv.end())
			return "it registers the host for every user, which is an administrator's choice";
		if (program == "rm")
			for (size_t i = 1; i < argv.size(); i++)
				if (!our_temporary(argv[i].get<std::string>()))
					return "it removes a file that is not a temporary of ours, which repair never does";
	}
	return {};
}

step_record
run_step(const std::string &code, const std::vector<std::string> &argv, const std::optional<run_identity> &as)
{
	step_record rec{code, argv, true, -1, {}};
	/*
	 * Through sh only to find the program on PATH, as a pasted fix would,
	 * and to keep what it says on stderr: the words reach it as they are.
	 */
	host_invocation how;
	how.program = "/bin/sh";
	how.args = {"-c", "exec \"$@\" 2>&1", "sh"};
	how.args.insert(how.args.end(), argv.begin(), argv.end());
	how.timeout = step_timeout;
	how.reading = host_invocation::text;
	how.as = as;
	auto out = run_host(how);
	if (out.identity_refused) {
		rec.ran = false;
		rec.why = "it could not be run as " + as->name + ", whose home this is: " + out.start_error;
	} else if (!out.started) {
		rec.ran = false;
		rec.why = "it could not be started: " + out.start_error;
	} else if (out.timed_out) {
		rec.why = "it was stopped after " + std::to_string(step_timeout.count()) + " s";
	} else if (out.signal != 0) {
		rec.why = "it was ended by signal " + std::to_string(out.signal);
	} else {
		rec.exit_status = out.exit_status;
		if (out.exit_status != 0) {
			/* Its last line says why, as the tool and the system's commands end on the error. */
			auto said = out.stray_output;
			while (!said.empty() && said.back() == '\n')
				said.pop_back();
			said = said.substr(said.find_last_of('\n') == std::string::npos ? 0 : said.find_last_of('\n') + 1);
			rec.why = "it exited with status " + std::to_string(out.exit_status) + (said.empty() ? "" : ": " + said);
		}
	}
	return rec;
}

/* Every fix of the document that repair may run, run; what was and was not, in order. */
std::vector<step_record>
run_fixes(const settings &s, const ordered_json &doc)
{
	std::vector<step_record> records;
	if (!doc.contains("problems") || !doc["problems"].is_array())
		return records;
	/*
	 * Root repairing a user's home (sudo keeps HOME) takes each step as
	 * that user, as the user pasting it would: run as root, install and
	 * the rest would leave the home with files only root may change.
	 */
	auto as = s.system_wide ? std::nullopt : per_user_identity(locations_from_environment(s.system_root).home);
	std::vector<std::pair<ordered_json, std::string>> done;   /* fixes run, and for which code */
	for (const auto &p : doc["problems"]) {
		auto code = p.value("code", std::string());
		const auto &fix = p.contains("fix") ? p["fix"] : ordered_json();
		/* One fix for two problems is run once: a move aside, run again, would find nothing to move. */
		auto same = std::find_if(done.begin(), done.end(), [&](const auto &d) { return d.first == fix; });
		if (same != done.end()) {
			for (const auto &argv : fix)
				records.push_back({code, argv.get<std::vector<std::string>>(), false, -1,
				    "the same fix ran for " + same->second + " above"});
			continue;
		}
		if (auto why = left_to_others(s, fix); !why.empty()) {
			if (!fix.is_array() || fix.empty())
				records.push_back({code, {}, false, -1, why});
			for (const auto &argv : fix.is_array() ? fix : ordered_json::array())
				records.push_back({code, argv.get<std::vector<std::string>>(), false, -1, why});
			continue;
		}
		bool failed = false;
		for (const auto &argv : fix) {
			auto words = argv.get<std::vector<std::string>>();
			if (failed) {
				records.push_back({code, words, false, -1, "the step before it did not succeed"});
				continue;
			}
			records.push_back(run_step(code, words, as));
			failed = !records.back().why.empty();
		}
		done.emplace_back(fix, code);
	}
	return records;
}

std::vector<std::string>
codes_of(const ordered_json &doc)
{
	std::vector<std::string> codes;
	if (doc.contains("problems") && doc["problems"].is_array())
		for (const auto &p : doc["problems"])
			codes.push_back(p.value("code", std::string()));
	return codes;
}

ordered_json
steps_json(const std::vector<step_record> &records)
{
	auto steps = ordered_json::array();
	for (const auto &r : records) {
		ordered_json j;
		j["code"] = r.code;
		j["argv"] = r.argv.empty() ? ordered_json(nullptr) : ordered_json(r.argv);
		j["ran"] = r.ran;
		j["exit_status"] = r.ran && r.exit_status >= 0 ? ordered_json(r.exit_status) : ordered_json(nullptr);
		j["why"] = r.why.empty() ? ordered_json(nullptr) : ordered_json(r.why);
		steps.push_back(std::move(j));
	}
	return steps;
}

} // namespace

int
repair(const settings &s, std::ostream &out, std::ostream &err)
{
	int status = exit_ok;
	auto before = examine(s, status, err);
	if (status != exit_ok && status != exit_problems) {
		/* No report to act on (HOME unusable): the doctor's answer is repair's. */
		if (s.json && !before.is_null())
			out << before.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
		return status;
	}
	/* The doctor's deadline was its own: each step now has its own bound. */
	set_run_deadline(std::chrono::steady_clock::time_point::max());
	auto records = before.is_null() ? std::vector<step_record>() : run_fixes(s, before);

	auto was = codes_of(before);
	if (!s.json) {
		for (const auto &r : records) {
			if (r.argv.empty())
				out << "left:   " << visible(r.code) << ": " << r.why << "\n";
			else
				out << (r.ran && r.why.empty() ? "ran:    " : r.ran ? "FAILED: " : "left:   ")
				    << visible(shell_line({r.argv})) << (r.why.empty() ? "" : "  (" + visible(r.why) + ")") << "\n";
		}
		if (records.empty())
			out << "Nothing to repair.\n";
		out << "\nChecked again:\n";
		out.flush();
		return doctor(s, out, err);
	}
	auto after = examine(s, status, err);
	if (after.is_null())
		after = ordered_json::object();
	auto now = codes_of(after);
	auto mended = ordered_json::array();
	for (const auto &c : was)
		if (std::find(now.begin(), now.end(), c) == now.end() &&
		    std::find(mended.begin(), mended.end(), c) == mended.end())
			mended.push_back(c);
	after["mended"] = mended;
	after["steps"] = steps_json(records);
	out << after.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
	out.flush();
	return status;
}

} // namespace ravlo_bridge
