/* Renders the doctor's findings: the text a person reads, the JSON the application reads. */
#include "doctor_report.h"

#include <algorithm>
#include <ctime>
#include <ostream>

#include "advice.h"
#include "bundle.h"
#include "fix_plan.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace {

/* Titles wider than this get their note on a line of its own, never cut. */
constexpr std::size_t title_width = 22;

/* terminal: words that hold control characters as $'…', for a line printed on a terminal. */
std::string
shell_words(const command_line &argv, bool terminal = false)
{
	static const std::string self = own_executable().string();
	std::string line;
	for (std::size_t i = 0; i < argv.size(); i++) {
		/* The tool by the name a shell finds it under; the argv keeps its full path. */
		bool is_tool = !self.empty() && argv[i] == self &&
		               std::all_of(argv.begin(), argv.begin() + static_cast<std::ptrdiff_t>(i), [](const std::string &w) {
			               return w == "sudo" || w == "env" || w.find('=') != std::string::npos;
		               });
		line += (i == 0 ? "" : " ") + (is_tool ? tool_command(terminal) : terminal ? visible_shell_word(argv[i]) : shell_quote(argv[i]));
	}
	return line;
}

struct distinct {
	std::string identity;
	const problem *first;
	std::vector<const section *> where;
	std::vector<const check *> checks;
};

std::vector<distinct>
group_problems(const doctor_report &r)
{
	std::vector<distinct> all;
	for (const auto &sec : r.sections)
		for (const auto &c : sec.checks) {
			if (c.result != mark::fail || !c.trouble)
				continue;
			auto id = problem_identity(*c.trouble);
			auto it = std::find_if(all.begin(), all.end(), [&](const distinct &d) { return d.identity == id; });
			if (it == all.end()) {
				all.push_back({id, &*c.trouble, {}, {}});
				it = all.end() - 1;
			}
			if (std::find(it->where.begin(), it->where.end(), &sec) == it->where.end())
				it->where.push_back(&sec);
			it->checks.push_back(&c);
		}
	return all;
}

nlohmann::ordered_json
fix_json(const problem &p)
{
	if (p.fix.empty())
		return nullptr;
	auto steps = nlohmann::ordered_json::array();
	for (const auto &argv : p.fix)
		steps.push_back(argv);
	return steps;
}

nlohmann::ordered_json
problem_json(const problem &p)
{
	/* A fix that JSON would carry altered, naming another path, is not carried at all; its reason is. */
	if (auto why = uncarried_in_json(p.fix); !why.empty()) {
		problem withheld = p;
		withheld.fix.clear();
		withheld.advice += " (" + why + ")";
		return problem_json(withheld);
	}
	nlohmann::ordered_json j;
	j["code"] = p.code;
	j["says"] = p.says ? nlohmann::ordered_json(*p.says) : nlohmann::ordered_json(nullptr);
	j["may_say"] = phrases_of(p);
	j["fix"] = fix_json(p);
	j["fix_shell"] = p.fix.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(fix_text(p));
	j["text"] = fix_sentence(p);
	return j;
}

const char *
state_name(mark m)
{
	switch (m) {
	case mark::ok: return "passed";
	case mark::fail: return "failed";
	case mark::blocked: return "blocked-by-earlier-failure";
	case mark::not_reached: return "not-reached";
	}
	return "failed";
}

/* "The browser reports "A" (or "B"). ", or nothing where it shows no words. */
std::string
reported(const problem &p)
{
	auto all = phrases_of(p);
	if (all.empty())
		return {};
	std::string s = "The browser reports \"" + all.front() + "\"";
	for (std::size_t i = 1; i < all.size(); i++)
		s += i == 1 ? " (or \"" + all[i] + "\"" : ", or \"" + all[i] + "\"";
	return s + (all.size() > 1 ? "). " : ". ");
}

/* fix_sentence for the terminal: commands pasteable as shown, and no control character left raw. */
std::string
terminal_sentence(const problem &p)
{
	std::string s = reported(p);
	s += p.advice;
	std::string commands;
	for (const auto &argv : p.fix)
		commands += (commands.empty() ? "" : " && ") + shell_words(argv, true);
	if (!p.fix.empty())
		s += ": " + commands;
	return visible(s);
}

} // namespace

std::vector<std::string>
phrases_of(const problem &p)
{
	if (!p.may_say.empty())
		return p.may_say;
	if (p.says)
		return {*p.says};
	return {};
}

std::string
joined(const std::vector<std::string> &items)
{
	std::string out;
	for (const auto &i : items)
		out += (out.empty() ? "" : ", ") + i;
	return out;
}

std::string
utc_time(long long unix_seconds)
{
	std::time_t t = static_cast<std::time_t>(unix_seconds);
	std::tm tm{};
	char buf[32];
	if (gmtime_r(&t, &tm) == nullptr || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm) == 0)
		return "at an unreadable time";
	return buf;
}

std::string
fix_text(const problem &p)
{
	std::string line;
	for (const auto &argv : p.fix)
		line += (line.empty() ? "" : " && ") + shell_words(argv);
	return line;
}

std::string
fix_sentence(const problem &p)
{
	std::string s = reported(p);
	s += p.advice;
	if (!p.fix.empty())
		s += ": " + fix_text(p);
	return s;
}

std::string
problem_identity(const problem &p)
{
	/* Where no command mends it, the advice is what a person does: it tells two apart. */
	return p.code + "\n" + (p.fix.empty() ? p.advice : fix_text(p));
}

void
text_report::heading(const std::string &title, const std::string &note)
{
	std::string line = visible(title);
	if (line.size() < title_width)
		line.append(title_width - line.size(), ' ');
	else if (!note.empty())
		line += "\n" + std::string(title_width, ' ');
	out_ << line << " " << visible(note) << "\n";
	out_.flush();
}

void
text_report::checks(const section &sec)
{
	for (const auto &c : sec.checks) {
		out_ << (c.result == mark::ok        ? "  [ok]   "
		         : c.result == mark::fail    ? "  [FAIL] "
		         : c.result == mark::blocked ? "  [skip] "
		                                     : "  [--]   ")
		     << visible(c.label);
		if (!c.detail.empty())
			out_ << ": " << visible(c.detail);
		out_ << "\n";
		if (c.result != mark::fail || !c.trouble)
			continue;
		auto id = problem_identity(*c.trouble);
		auto seen = std::find_if(shown_.begin(), shown_.end(), [&](const auto &s) { return s.first == id; });
		if (seen != shown_.end() && seen->second != sec.title) {
			/* The fix is shared; the words are this browser's own. */
			out_ << "         fix: "
			     << visible(c.trouble->says ? reported(*c.trouble) + "The same fix as for "
			                                : std::string("the same as for "))
			     << visible(seen->second) << " above\n";
			continue;
		}
		if (seen == shown_.end())
			shown_.emplace_back(id, sec.title);
		out_ << "         fix: " << terminal_sentence(*c.trouble) << "\n";
	}
	out_.flush();
}

int
text_report::finish(const doctor_report &r)
{
	if (!r.absent.empty())
		out_ << (r.system_wide ? "Not registered system-wide: " : "No profile folder yet: ") << visible(joined(r.absent))
		     << "\n";
	auto problems = group_problems(r);
	if (problems.empty()) {
		out_ << "All checks passed.\n";
		return 0;
	}
	/* One line a problem, naming everything it affects: nine browsers sharing one host are one problem. */
	for (const auto &d : problems) {
		if (d.where.size() < 2)
			continue;
		std::vector<std::string> titles;
		for (const auto *sec : d.where)
			titles.push_back(sec->title);
		out_ << "One problem affects " << visible(joined(titles)) << ": " << visible(d.checks.front()->label) << "\n";
	}
	out_ << problems.size() << (problems.size() == 1 ? " problem" : " problems") << " found.\n";
	return static_cast<int>(problems.size());
}

int
distinct_problems(const doctor_report &r)
{
	return static_cast<int>(group_problems(r).size());
}

nlohmann::ordered_json
report_json(const doctor_report &r)
{
	nlohmann::ordered_json doc;
	auto problems = group_problems(r);
	doc["schema_version"] = doctor_schema_version;
	doc["ok"] = problems.empty();
	doc["system_wide"] = r.system_wide;
	doc["sections"] = nlohmann::ordered_json::array();
	for (const auto &sec : r.sections) {
		nlohmann::ordered_json s;
		s["key"] = sec.key;
		s["name"] = sec.title;
		s["manifest"] = sec.has_manifest ? nlohmann::ordered_json(sec.note) : nlohmann::ordered_json(nullptr);
		s["path"] = sec.note.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(sec.note);
		s["browsers"] = sec.browsers;
		/* As for a check: green only when something was checked and all of it passed, so a
		 * companion that never reached the host is never shown as working. */
		bool ok = !sec.checks.empty();
		s["checks"] = nlohmann::ordered_json::array();
		for (const auto &c : sec.checks) {
			nlohmann::ordered_json j;
			j["id"] = c.id;
			/* Only a check that ran and passed is ok: a panel colours by it. */
			j["ok"] = c.result == mark::ok;
			j["state"] = state_name(c.result);
			j["message"] = c.detail.empty() ? c.label : c.label + ": " + c.detail;
			j["problem"] = c.result == mark::fail && c.trouble ? problem_json(*c.trouble)
			                                                   : nlohmann::ordered_json(nullptr);
			ok = ok && c.result == mark::ok;
			s["checks"].push_back(std::move(j));
		}
		s["ok"] = ok;
		doc["sections"].push_back(std::move(s));
	}
	doc["problems"] = nlohmann::ordered_json::array();
	for (const auto &d : problems) {
		auto j = problem_json(*d.first);
		auto keys = nlohmann::ordered_json::array();
		auto names = nlohmann::ordered_json::array();
		for (const auto *sec : d.where) {
			keys.push_back(sec->key);
			names.push_back(sec->title);
		}
		/* The browsers' words differ by family for one problem: every distinct one. */
		auto says = nlohmann::ordered_json::array();
		for (const auto *c : d.checks)
			if (c->trouble->says && std::find(says.begin(), says.end(), *c->trouble->says) == says.end())
				says.push_back(*c->trouble->says);
		j["all_says"] = says;
		j["sections"] = keys;
		j["names"] = names;
		doc["problems"].push_back(std::move(j));
	}
	doc["not_checked"] = r.absent;
	return doc;
}

} // namespace ravlo_bridge
