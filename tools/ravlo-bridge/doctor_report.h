/*
 * The doctor's findings as data: sections of checks, each failed check
 * carrying its problem (a stable code, what the browser says, the fix as
 * commands). The text report and `doctor --json` are both rendered from
 * it, so the application's panel and a person's terminal never disagree.
 */
#ifndef RAVLO_BRIDGE_DOCTOR_REPORT_H
#define RAVLO_BRIDGE_DOCTOR_REPORT_H

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ravlo_bridge {

/* Raised when the document's shape changes in a way a reader must know. */
inline constexpr int doctor_schema_version = 2;

/* One command, argv[0] first, run without a shell. */
using command_line = std::vector<std::string>;

struct problem {
	std::string code;                  /* stable: "host-missing" */
	std::optional<std::string> says;   /* the browser's own words, when it shows any */
	std::string advice;                /* what to do, in words */
	/* Run in order, each only if the one before succeeded; empty: a person must act. */
	std::vector<command_line> fix;
	/*
	 * Every phrase the browser may give for it, says first: where its words
	 * race, a run shows any one of them. Empty: says alone, or none.
	 */
	std::vector<std::string> may_say = {};
};

/* Every phrase the browser may give for p: may_say, else says alone, else none. */
std::vector<std::string> phrases_of(const problem &p);

/*
 * blocked: not run, because a check before it failed; not_reached: nothing
 * to check yet (the companion has not reached the host). Neither passed.
 */
enum class mark { ok, fail, blocked, not_reached };

struct check {
	std::string id;        /* stable within its section: "host-executable" */
	std::string label;
	mark result = mark::ok;
	std::string detail;    /* why it failed */
	std::optional<problem> trouble;
};

struct section {
	std::string key;                     /* "chromium", "presence", "companion", "safari" */
	std::string title;                   /* as a person knows it */
	std::string note;                    /* the manifest's path, or the folder checked */
	bool has_manifest = false;           /* note is a manifest path */
	std::vector<std::string> browsers;   /* --browser keys this section covers */
	std::vector<check> checks;
};

struct doctor_report {
	std::vector<section> sections;
	std::vector<std::string> absent;     /* browsers with nothing to check */
	bool system_wide = false;
};

/* "a, b, c" */
std::string joined(const std::vector<std::string> &items);

/* "2026-12-17 21:49 UTC": when a record says the host or a fix last ran. */
std::string utc_time(long long unix_seconds);

/* The fix as one line for a shell: words quoted, the tool named as PATH finds it. */
std::string fix_text(const problem &p);

/* The sentence under a failed check: the browser's words, the advice, the commands. */
std::string fix_sentence(const problem &p);

/*
 * A failure's identity: the same code and the same fix is one problem,
 * whoever shows it (one install that adds both ids mends Chromium's and
 * Firefox's alike); with no fix, the same code and the same advice.
 */
std::string problem_identity(const problem &p);

/* Streams the text report: a section's heading before its checks are known. */
class text_report {
public:
	explicit text_report(std::ostream &out) : out_(out) {}
	void heading(const std::string &title, const std::string &note);
	void checks(const section &sec);
	/* The closing lines; returns the number of distinct problems. */
	int finish(const doctor_report &r);

private:
	std::ostream &out_;
	std::vector<std::pair<std::string, std::string>> shown_;   /* identity, first section's title */
};

int distinct_problems(const doctor_report &r);

nlohmann::ordered_json report_json(const doctor_report &r);

} // namespace ravlo_bridge

#endif
