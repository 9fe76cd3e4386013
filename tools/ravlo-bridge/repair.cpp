/*
 * repair: the doctor, then its fixes, then the doctor again. Only what
 * needs neither an administrator nor a person is run: sudo never is, and
 * nothing a user might want is deleted (the planner moves such things
 * aside; the one removal it offers is of the half-written temporaries our
 * own writers left, which repair runs only while every name it removes is
 * such a temporary). Each problem's steps run in order, each only after
 * the one before succeeded, each bounded in time; then the doctor checks
 * again, and its report is what repair answers, with the steps it took.
 *
 * Four rules hold every step. Nothing is replaced: a move aside claims its
 * new name as it moves, and takes the next free one when the planned name
 * was taken meanwhile. Nothing outside the home and our own folders is
 * touched: the planner offers no such step. A root run in a user's home
 * judges and acts as that user (see as_owner.h), but for giving back what
 * root left there, which only root can (see give_back.h). A fix that did
 * not mend its problem is not run again (see repair_history.h).
 *
 * The steps are taken from the doctor's findings as they were built, not
 * from its JSON: a path that is not UTF-8, which JSON cannot carry, is
 * repaired all the same.
 */
#include <algorithm>
#include <cctype>
#include <ctime>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "advice.h"
#include "as_owner.h"
#include "commands.h"
#include "doctor_report.h"
#include "fix_plan.h"
#include "folder_lock.h"
#include "give_back.h"
#include "host_identity.h"
#include "host_process.h"
#include "leftovers.h"
#include "move_aside.h"
#include "repair_history.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

/* install-host copies a few MiB; a step still running after this is stuck. */
constexpr std::chrono::seconds step_timeout{60};

/* A step's reason quotes at most this much of what it printed. */
constexpr std::size_t said_limit = 400;

/* What one step of a fix came to. */
struct step_record {
	std::string code;
	std::vector<std::string> argv;
	bool ran = false;
	int exit_status = -1;          /* when it ran and exited by itself */
	std::string why;               /* not run, or did not succeed: in words */
};

/* One problem of the report, once, with every place it shows. */
struct found {
	const problem *trouble;
	std::vector<std::string> keys;   /* code@section/check, one a place */
};

std::vector<found>
problems_of(const doctor_report &r)
{
	std::vector<found> all;
	std::vector<std::string> seen;
	for (const auto &sec : r.sections)
		for (const auto &c : sec.checks) {
			if (c.result != mark::fail || !c.trouble)
				continue;
			auto key = c.trouble->code + "@" + sec.key + "/" + c.id;
			auto id = problem_identity(*c.trouble);
			auto at = std::find(seen.begin(), seen.end(), id);
			if (at == seen.end()) {
				seen.push_back(id);
				all.push_back({&*c.trouble, {key}});
			} else {
				all[static_cast<std::size_t>(at - seen.begin())].keys.push_back(key);
			}
		}
	return all;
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

/*
 * The step, when it gives the home's owner back what root left in the
 * home and root runs repair there: root takes that one itself (see
 * give_back.h), as the administrator it is, without sudo.
 */
std::optional<give_back_step>
root_gives_back(const std::vector<std::string> &argv, const fs::path &home)
{
	auto owner = acting_for();
	if (!owner)
		return std::nullopt;
	return give_back_of(argv, user_name(owner->uid), home);
}

/* Why repair leaves this fix to someone else; empty when it runs it. */
std::string
left_to_others(const settings &s, const std::vector<command_line> &fix, const fs::path &home)
{
	if (fix.empty())
		return "no command mends it: a person must act, as its advice says";
	for (const auto &argv : fix) {
		if (argv.empty())
			return "its fix is not a command";
		if (argv[0] == "sudo" && !root_gives_back(argv, home))
			return "it needs an administrator (sudo), which repair never runs";
		/* Run as root, a per-user repair must not decide for every user of the machine. */
		if (!s.system_wide && std::find(argv.begin(), argv.end(), "--system") != argv.end())
			return "it registers the host for every user, which is an administrator's choice";
		if (argv[0] == "rm")
			for (size_t i = 1; i < argv.size(); i++)
				if (!our_temporary(argv[i]))
					return "it removes a file that is not a temporary of ours, which repair never does";
	}
	return {};
}

/* install's and uninstall's line for a browser that was left undone: "NAME<padding> kept (...)  PATH". */
bool
says_kept_or_failed(const std::string &line)
{
	for (const char *word : {" kept (", " failed ("}) {
		auto at = line.find(word);
		if (at != std::string::npos && at > 0 && line[0] != ' ')
			return true;
	}
	return false;
}

/* The line with its column padding taken out, as a sentence reads. */
std::string
squeezed(const std::string &line)
{
	std::string out;
	for (char ch : line)
		if (ch != ' ' || out.empty() || out.back() != ' ')
			out += ch;
	return out;
}

/*
 * Why a step that exited non-zero did not succeed, from what it printed:
 * the lines that say what failed or was kept, else its last line (the
 * tool and the system's commands end on the error).
 */
std::string
what_it_said(const std::string &output)
{
	std::string told, last;
	std::size_t from = 0;
	while (from < output.size()) {
		auto end = output.find('\n', from);
		auto line = output.substr(from, end == std::string::npos ? std::string::npos : end - from);
		from = end == std::string::npos ? output.size() : end + 1;
		if (line.empty())
			continue;
		last = line;
		if (line.rfind("error: ", 0) == 0 || says_kept_or_failed(line))
			told += (told.empty() ? "" : "; ") + squeezed(line);
	}
	auto said = told.empty() ? last : told;
	if (said.size() > said_limit)
		said = said.substr(0, said_limit) + "…";
	return visible(said);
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
			auto said = what_it_said(out.stray_output);
			rec.why = "it exited with status " + std::to_string(out.exit_status) + (said.empty() ? "" : ": " + said);
		}
	}
	return rec;
}

/*
 * The planner's move aside, taken here: the planned name if it is still
 * free, else the next free one, claimed by the rename itself. The record
 * shows where it went.
 */
step_record
move_step(const std::string &code, const std::vector<std::string> &argv, std::size_t at)
{
	step_record rec{code, argv, true, -1, {}};
	const fs::path from = argv[at + 1], planned = argv[at + 2];
	auto suffix = move_suffix(from, planned);
	std::error_code ec;
	std::optional<fs::path> to;
	if (suffix.empty()) {
		ec = rename_no_replace(from, planned);
		if (!ec)
			to = planned;
	} else {
		to = move_to_free_name(from, suffix, ec);
	}
	if (to) {
		rec.exit_status = 0;
		rec.argv[at + 2] = to->string();
	} else {
		rec.exit_status = 1;
		rec.why = "it could not move " + visible(from.string()) + ": " +
		          (ec == std::errc::file_exists ? "every name beside it is taken" : ec.message());
	}
	return rec;
}

/*
 * The tool's remove-leftovers, taken here: however many the host left,
 * they go in batches, where a command line naming each would be refused.
 */
step_record
leftovers_step(const std::string &code, const std::vector<std::string> &argv, std::size_t at)
{
	step_record rec{code, argv, true, -1, {}};
	const fs::path folder = argv[at + 1];
	if (auto why = not_the_presence_folder(folder); !why.empty()) {
		rec.ran = false;
		rec.why = why;
		return rec;
	}
	auto removed = remove_presence_leftovers(folder);
	rec.exit_status = removed.error ? 1 : 0;
	if (removed.error)
		rec.why = "it could not remove " + visible(removed.refused.string()) + ": " + removed.error.message() +
		          " (" + std::to_string(removed.removed) + " removed before)";
	return rec;
}

/*
 * Root's one step in a user's home, taken in-process with root's rights:
 * what it left there, given back. The record shows what ran, without the
 * sudo that root never needed.
 */
step_record
give_back_step_taken(const std::string &code, const std::vector<std::string> &argv, const give_back_step &step,
    const fs::path &home)
{
	step_record rec{code, {argv.begin() + 1, argv.end()}, true, -1, {}};
	std::string why;
	{
		root_for_a_step root;
		why = root.held() ? give_back(home, step, acting_for()->uid) : "root's rights could not be taken back for it";
	}
	rec.exit_status = why.empty() ? 0 : 1;
	rec.why = why;
	return rec;
}

/* The history's line for a fix: its commands as a shell takes them. */
std::string
fix_line(const std::vector<command_line> &fix)
{
	return visible(shell_line(fix));
}

/* Every fix of the findings that repair may run, run; what was and was not, in order. */
std::vector<step_record>
run_fixes(const settings &s, const std::vector<found> &problems, const std::vector<unmended> &history,
    std::vector<const found *> &attempted)
{
	std::vector<step_record> records;
	/*
	 * Root repairing a user's home (sudo keeps HOME) takes each step as
	 * that user, as the user pasting it would: run as root, install and
	 * the rest would leave the home with files only root may change.
	 */
	const auto home = locations_from_environment(s.system_root).home;
	auto as = s.system_wide ? std::nullopt : per_user_identity(home);
	/* Steps that ran and succeeded, with their problem: two fixes that share a step take it once. */
	std::vector<std::pair<command_line, std::string>> done;
	for (const auto &p : problems) {
		const auto &code = p.trouble->code;
		const auto &fix = p.trouble->fix;
		auto failed_before = std::find_if(history.begin(), history.end(), [&](const unmended &u) {
			return std::find(p.keys.begin(), p.keys.end(), u.key) != p.keys.end();
		});
		std::string why = left_to_others(s, fix, home);
		if (why.empty() && failed_before != history.end())
			why = "its fix ran at an earlier repair (" + utc_time(failed_before->at) +
			      ") and did not mend it, so repair does not run it again: a person must look; " + p.trouble->advice;
		if (!why.empty()) {
			if (fix.empty())
				records.push_back({code, {}, false, -1, why});
			for (const auto &argv : fix)
				records.push_back({code, argv, false, -1, why});
			continue;
		}
		attempted.push_back(&p);
		bool failed = false;
		for (const auto &argv : fix) {
			if (failed) {
				records.push_back({code, argv, false, -1, "the step before it did not succeed"});
				continue;
			}
			auto same = std::find_if(done.begin(), done.end(), [&](const auto &d) { return d.first == argv; });
			if (same != done.end()) {
				records.push_back({code, argv, false, -1, "the same step ran for " + same->second + " above"});
				continue;
			}
			/* In-process, a step is the owner's when root runs here: the process holds the owner's rights. */
			std::size_t at = 0;
			bool in_process = !as || acting_for();
			bool move = runs_tool_command(argv, "move-aside", at) && argv.size() == at + 3 && in_process;
			bool sweep = !move && runs_tool_command(argv, "remove-leftovers", at) && argv.size() == at + 2 && in_process;
			if (auto given = root_gives_back(argv, home))
				records.push_back(give_back_step_taken(code, argv, *given, home));
			else if (move)
				records.push_back(move_step(code, argv, at));
			else if (sweep)
				records.push_back(leftovers_step(code, argv, at));
			else
				records.push_back(run_step(code, argv, as));
			failed = !records.back().why.empty();
			if (!failed)
				done.emplace_back(argv, code);
		}
	}
	return records;
}

/*
 * The history after this run: what was tried and is still there, and what
 * was remembered before and is still there; what is gone is forgotten.
 */
std::vector<unmended>
remembered(const std::vector<unmended> &before, const std::vector<const found *> &attempted,
    const std::vector<found> &now)
{
	std::vector<std::string> present;
	for (const auto &p : now)
		present.insert(present.end(), p.keys.begin(), p.keys.end());
	auto still = [&](const std::string &key) { return std::find(present.begin(), present.end(), key) != present.end(); };
	std::vector<unmended> kept;
	auto add = [&](unmended u) {
		if (still(u.key) && std::none_of(kept.begin(), kept.end(), [&](const unmended &k) { return k.key == u.key; }))
			kept.push_back(std::move(u));
	};
	for (const auto *p : attempted)
		for (const auto &key : p->keys)
			add({key, static_cast<long long>(std::time(nullptr)), fix_line(p->trouble->fix)});
	for (const auto &u : before)
		add(u);
	return kept;
}

std::vector<std::string>
codes_of(const std::vector<found> &problems)
{
	std::vector<std::string> codes;
	for (const auto &p : problems)
		if (std::find(codes.begin(), codes.end(), p.trouble->code) == codes.end())
			codes.push_back(p.trouble->code);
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

void
print_steps(const std::vector<step_record> &records, std::ostream &out)
{
	for (const auto &r : records) {
		if (r.argv.empty())
			out << "left:   " << visible(r.code) << ": " << r.why << "\n";
		else
			out << (r.ran && r.why.empty() ? "ran:    " : r.ran ? "FAILED: " : "left:   ")
			    << visible(shell_line({r.argv})) << (r.why.empty() ? "" : "  (" + visible(r.why) + ")") << "\n";
	}
	if (records.empty())
		out << "Nothing to repair.\n";
}

std::string
dumped(const ordered_json &doc)
{
	/* A path that is not UTF-8 is shown with U+FFFD, never a failed report. */
	return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

int
repair(const settings &s, std::ostream &out, std::ostream &err)
{
	/*
	 * Root in a user's home judges, writes and runs as that user, from the
	 * first check to the last; unable to, it changes nothing there.
	 */
	owner_rights as_owner(locations_from_environment(s.system_root).home, s.system_wide);
	if (!as_owner.refused().empty()) {
		err << "error: " << visible(as_owner.refused()) << "; nothing was checked or changed: run repair as that user\n";
		return exit_no_permission;
	}
	/*
	 * Two presses of the button take turns: run together, one would move
	 * aside the host the other had just put back, and each would take the
	 * other's work for a fix that did not mend. Without a folder to lock
	 * (HOME unusable) the doctor says why, and nothing runs.
	 */
	folder_lock one_at_a_time(s.system_wide ? (s.system_root.empty() ? fs::path("/") : s.system_root)
	                                        : locations_from_environment(s.system_root).home);
	doctor_report before;
	int status = doctor_findings(s, before, err);
	if (status != exit_ok && status != exit_problems) {
		/* No report to act on (HOME unusable): the doctor's answer is repair's. */
		if (s.json && !before.sections.empty())
			out << dumped(report_json(before));
		return status;
	}
	/* The doctor's deadline was its own: each step now has its own bound. */
	set_run_deadline(std::chrono::steady_clock::time_point::max());
	auto was = problems_of(before);
	auto history_file = repair_history_file(s.system_wide, locations_from_environment(s.system_root));
	auto history = read_repair_history(history_file);
	std::vector<const found *> attempted;
	auto records = run_fixes(s, was, history, attempted);

	doctor_report after;
	status = doctor_findings(s, after, err);
	auto now = problems_of(after);
	if (!attempted.empty() || !history.empty())
		if (auto why = write_repair_history(history_file, remembered(history, attempted, now)); !why.empty())
			err << "warning: cannot keep the record of fixes that did not mend in " << visible(history_file.string())
			    << ": " << why << "; the next repair may run them again\n";

	if (!s.json) {
		print_steps(records, out);
		out << "\nChecked again:\n";
		text_report text(out);
		for (const auto &sec : after.sections) {
			text.heading(sec.title, sec.note);
			text.checks(sec);
		}
		text.finish(after);
		out.flush();
		return status;
	}
	auto doc = report_json(after);
	auto left = codes_of(now);
	auto mended = ordered_json::array();
	for (const auto &c : codes_of(was))
		if (std::find(left.begin(), left.end(), c) == left.end())
			mended.push_back(c);
	doc["mended"] = mended;
	doc["steps"] = steps_json(records);
	out << dumped(doc);
	out.flush();
	return status;
}

} // namespace ravlo_bridge
