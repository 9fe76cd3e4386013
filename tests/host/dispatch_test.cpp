/*
 * Dispatch and the action scanner: which reply each message text gets.
 * Only actions that never start the launcher are sent to the shipped host;
 * the hand-off has its own tests against a recording build.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host_path.h"

using namespace ravlo_test;

namespace {

// One row of the scanner table. A row that is not a ping must be answered as unsupported with
// status 5, so messages whose deciding action is presence, open or download_best do not fit here.
struct dispatch_case {
	const char *name;
	// A std::string and not a C string, because some messages hold NUL bytes that must count
	// towards the frame's length.
	std::string message;
	bool is_ping; /* otherwise unsupported */
};

TEST(Dispatch, ActionScanner)
{
	using namespace std::string_literals;
	// Rows with a NUL need the s suffix: a plain literal would be cut at its first NUL, and the
	// row "ping after a NUL" would still pass without testing anything. Together the rows pin down
	// that the text is scanned, not parsed: the first quoted "action" decides even when it is
	// nested or a value, and if no string follows it, a later "action" is not tried.
	const dispatch_case cases[] = {
	    {"plain", R"({"action":"ping"})", true},
	    {"spaces and tab around the colon", "{\"action\" :\t\"ping\"}", true},
	    {"every JSON-ish space after the colon", "{\"action\": \t\n\v\f\r\"ping\"}", true},
	    {"newline before the colon", "{\"action\"\n:\"ping\"}", true},
	    {"other keys around", R"({"id":7,"action":"ping","extra":{"a":[1,2]}})", true},
	    {"first quoted action wins, nested", R"({"data":{"action":"ping"},"action":"open"})", true},
	    {"ping before a nested presence", R"({"action":"ping","z":{"action":"presence"}})", true},
	    {"quoted action as a value takes the next string",
	        R"({"note":"action","x":"ping"})", true},
	    {"non-breaking space is not whitespace", "{\"action\":\xc2\xa0\"ping\"}", false},
	    {"longer value", R"({"action":"pingx"})", false},
	    {"escape after the name", R"({"action":"ping\u0021"})", false},
	    {"escaped first letter", R"({"action":"\u0070ing"})", false},
	    {"prefix of the name", R"({"action":"pin"})", false},
	    {"capitalised value", R"({"action":"Ping"})", false},
	    {"upper-case value", R"({"action":"PING"})", false},
	    {"capitalised key", R"({"Action":"ping"})", false},
	    {"leading space inside the value", R"({"action":" ping"})", false},
	    {"number", R"({"action":5})", false},
	    {"null", R"({"action":null})", false},
	    {"array", R"({"action":["ping"]})", false},
	    {"object", R"({"action":{"ping":1}})", false},
	    {"no action key", R"({"x":1})", false},
	    {"unquoted key", R"({action:"ping"})", false},
	    {"no colon after the key", R"({"action" "ping"})", false},
	    {"text ends after the colon", R"({"action":)", false},
	    {"text ends inside the value", R"({"action":"ping)", false},
	    {"first action is not a string", R"({"action":1,"action":"ping"})", false},
	    {"not JSON", "x", false},
	    {"empty object", "{}", false},
	    {"ping after a NUL", "{\"x\":1}\0{\"action\":\"ping\"}"s, false},
	    {"NUL inside the value", "{\"action\":\"pi\0ng\"}"s, false},
	    {"ping before a NUL", "{\"action\":\"ping\"}\0garbage"s, true},
	    {"presence prefix", R"({"action":"presenc"})", false},
	    {"open prefix", R"({"action":"op"})", false},
	    {"download_best with a suffix", R"({"action":"download_best_"})", false},
	    {"open with a suffix", R"({"action":"opened"})", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = run_host(frame(c.message));
		EXPECT_EQ(r.status, c.is_ping ? 0 : 5);
		// Both sides include the four-byte header, so a wrong length fails as surely as a wrong
		// body.
		EXPECT_EQ(printable(r.out), printable(frame(c.is_ping ? reply_ping : reply_unsupported)));
		EXPECT_EQ(r.err, "");
	}
}

// Both actions answer with status 0 here, so the reply and the record on disk are what tell them
// apart.
TEST(Dispatch, PresenceIsTestedFirstButTheFirstActionDecides)
{
	// A HOME of its own keeps the presence record out of the real user's folder.
	temp_dir home;
	// The Ravlo folder is left out on purpose: the presence rows then also require the host to
	// create it.
	std::filesystem::create_directories(home.path() + "/Library/Application Support");
	const std::string support = home.path() + "/Library/Application Support/Ravlo";
	struct {
		const char *name;
		std::string message;
		const char *reply;
		int status;
		bool writes_presence;
	} cases[] = {
	    {"ping with a nested presence", R"({"action":"ping","z":{"action":"presence"}})", reply_ping,
	        0, false},
	    {"presence with a nested ping", R"({"action":"presence","z":{"action":"ping"}})",
	        reply_presence_ok, 0, true},
	    {"presence with anything else", R"({"action":"presence","open":"download_best","n":[1]})",
	        reply_presence_ok, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts without a record. Otherwise the file from the second row would satisfy
		// the third even if the host wrote nothing.
		std::filesystem::remove_all(support);
		run_options o;
		o.env["HOME"] = home.path();
		auto r = run_host(frame(c.message), o);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(printable(r.out), printable(frame(c.reply)));
		EXPECT_EQ(r.err, "");
		// Checked in both directions: a ping that merely contains a presence action must leave no
		// record.
		EXPECT_EQ(file_exists(support + "/companion-presence.json"), c.writes_presence);
	}
}

} // namespace
