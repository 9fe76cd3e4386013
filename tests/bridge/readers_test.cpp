/*
 * What ravlo-bridge reads from files and pipes that others write: nesting
 * past what Chromium's JSON reader takes is not JSON (and never a crash),
 * every field is of the type it is used as or the record is reported, and
 * a policy folder is read once a run, within bounds the doctor states.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* levels arrays, one inside the other, around inner. */
std::string
nested(size_t levels, const std::string &inner = "1")
{
	// Parentheses choose the count-and-character constructor, where braces would choose the
	// initializer-list one. nested(2) is [[1]], and nested(0) is inner alone.
	return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Standard padded base64, three bytes to four characters. One byte "M" (0x4D) becomes 0x4D0000,
// whose top two groups of six bits are 19 and 16, so "TQ=="; "Man" fills its group and gives
// "TWFu" with no padding. Empty input gives an empty string.
std::string
base64(const std::string &bytes)
{
	static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string out;
	size_t i = 0;
	// Written as i + 2 < size because size() is unsigned: size() - 2 would wrap to a huge number
	// for inputs under two bytes.
	for (; i + 2 < bytes.size(); i += 3) {
		// The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
		// otherwise widen to a negative number and set bits above its own eight.
		unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
		             static_cast<unsigned char>(bytes[i + 2]);
		for (int shift : {18, 12, 6, 0})
			out.push_back(alphabet[(v >> shift) & 63]);
	}
	// One or two bytes are left here, never three. One yields two characters and "==", two yield
	// three characters and "=".
	if (i < bytes.size()) {
		unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
		if (i + 1 < bytes.size())
			v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
		out.push_back(alphabet[(v >> 18) & 63]);
		out.push_back(alphabet[(v >> 12) & 63]);
		out += i + 1 < bytes.size() ? std::string(1, alphabet[(v >> 6) & 63]) + "=" : "==";
	}
	return out;
}

/* Our Chromium manifest as install wrote it, with text spliced in before its closing brace. */
void
add_to_chromium_manifest(const registered_home &home, const std::string &key_and_value)
{
	// The splice is done on text, not on a json value, so nothing here has to serialise 100000
	// levels, which nlohmann does by recursion. It needs a manifest with at least one member left,
	// since the added text starts with a comma; rfind picks the outermost brace, as that one
	// closes last.
	std::string text = read_file(home.chromium_manifest());
	text.insert(text.rfind('}'), ", " + key_and_value);
	write_text(home.chromium_manifest(), text);
}

json
report_of(const run_result &r)
{
	// The false turns exceptions off: bad output comes back as a discarded value, which fails the
	// test with the status and the start of the output. The empty object returned then lets the
	// caller go on to its own checks.
	auto doc = json::parse(r.out, nullptr, false);
	EXPECT_FALSE(doc.is_discarded()) << "status " << r.status << ": " << r.out.substr(0, 2000) << r.err;
	return doc.is_discarded() ? json::object() : doc;
}

/* ---- Nesting: Chromium's reader takes 199 levels and refuses 200; and no input without end. ---- */

struct nesting_case {
	const char *name;
	// Stages the home and runs the one command whose result is judged.
	std::function<run_result(const registered_home &)> run;
	int status;
	// Checks beyond the exit status: the output, and the files the command should have changed or
	// left alone.
	std::function<void(const registered_home &, const run_result &)> holds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the case as raw bytes.
void
PrintTo(const nesting_case &c, std::ostream *os)
{
	*os << c.name;
}

class BoundedReading : public testing::TestWithParam<nesting_case> {};

// Every case gets a home of its own, so a manifest spoilt by one cannot reach the next. The status
// is checked with EXPECT, so holds still runs after a mismatch, and the output is cut to 2000
// characters because it may carry the deep nesting.
TEST_P(BoundedReading, IsReadAsTheBrowserReadsIt)
{
	const auto &c = GetParam();
	registered_home home;
	auto r = c.run(home);
	EXPECT_EQ(r.status, c.status) << r.out.substr(0, 2000) << r.err.substr(0, 2000);
	c.holds(home, r);
}

/* The doctor's verdict on the manifest's JSON, from --json. */
json
json_check(const registered_home &home, const std::string &id)
{
	// This is a fresh run of the doctor, so it sees the home as the case's own command left it.
	return doctor_check(report_of(home.bridge({"doctor", "--json"})), "chromium", id);
}

const nesting_case nesting_cases[] = {
    {"install_keeps_our_manifest_with_an_added_key_nested_100000_deep",
        [](const registered_home &h) {
	        // The manifest's own object is a level too, so the file is 100001 deep.
	        add_to_chromium_manifest(h, "\"added\": " + nested(100000));
	        return h.bridge({"install", "--host", recording_host_path});
        },
        1,
        [](const registered_home &h, const run_result &r) {
	        EXPECT_NE(lines_by_browser(r.out)["Chromium"].find("kept"), std::string::npos) << r.out;
	        // Looks for the whole nested text, so a manifest cut short or written anew would fail
	        // even if the output said "kept".
	        EXPECT_NE(read_file(h.chromium_manifest()).find(nested(100000)), std::string::npos) << "left as it was";
        }},
    {"install_force_replaces_our_manifest_with_an_added_key_nested_100000_deep",
        [](const registered_home &h) {
	        add_to_chromium_manifest(h, "\"added\": " + nested(100000));
	        return h.bridge({"install", "--host", recording_host_path, "--force"});
        },
        0,
        [](const registered_home &h, const run_result &r) {
	        EXPECT_NE(lines_by_browser(r.out)["Chromium"].find("written"), std::string::npos) << r.out;
	        // The new manifest must parse, which shows that the added key is gone, while the
	        // backup checked next must still hold it in full.
	        EXPECT_TRUE(json::parse(read_file(h.chromium_manifest()), nullptr, false).is_object());
	        EXPECT_NE(read_file(h.chromium_manifest() + ".bak").find(nested(100000)), std::string::npos);
        }},
    {"doctor_json_calls_allowed_origins_nested_100000_deep_not_json",
        [](const registered_home &h) {
	        // The real key goes first, so that the splice does not leave allowed_origins in the
	        // file twice. The order matters: edit_chromium works on a json value, so it comes
	        // while the manifest is still shallow.
	        h.edit_chromium([](json &m) { m.erase("allowed_origins"); });
	        add_to_chromium_manifest(h, "\"allowed_origins\": " + nested(100000, "\"chrome-extension://x/\""));
	        return h.bridge({"doctor", "--json"});
        },
        1,
        [](const registered_home &, const run_result &r) {
	        auto check = doctor_check(report_of(r), "chromium", "manifest-valid-json");
	        // ASSERT leaves only this lambda, which is enough to keep the lines below from
	        // indexing a check that was not found.
	        ASSERT_TRUE(check.is_object()) << r.out.substr(0, 2000);
	        EXPECT_FALSE(check["ok"].get<bool>());
	        EXPECT_EQ(check["problem"]["code"], "manifest-not-json");
	        EXPECT_EQ(check["problem"]["says"], "Specified native messaging host not found.");
        }},
    {"decode_refuses_base64_of_a_message_nested_100000_deep",
        [](const registered_home &h) {
	        run_options in;
	        // Passed through standard input because the base64 is about 267000 characters long,
	        // and Linux takes at most 128 KiB in a single argument.
	        in.chunks = {base64("{\"action\":\"open\",\"url\":" + nested(100000) + "}") + "\n"};
	        return h.bridge({"decode", "-"}, in);
        },
        65,
        [](const registered_home &, const run_result &r) {
	        // The 200 is the level at which the text is refused, not its full depth, which is
	        // 100001.
	        EXPECT_NE(r.err.find("the text is base64 of JSON nested 200 deep"), std::string::npos) << r.err;
	        EXPECT_EQ(r.out, "");
        }},
    {"decode_takes_a_message_nested_199_deep",
        [](const registered_home &h) { return h.bridge({"decode", base64("{\"a\":" + nested(198) + "}")}); }, 0,
        [](const registered_home &, const run_result &r) {
	        // The object is one level and the arrays 198, so the message is 199 deep, the deepest
	        // that is taken. The next case adds a single level.
	        EXPECT_NE(r.out.find(nested(198)), std::string::npos) << r.out;
        }},
    {"decode_refuses_a_message_nested_200_deep",
        [](const registered_home &h) { return h.bridge({"decode", base64("{\"a\":" + nested(199) + "}")}); }, 65,
        [](const registered_home &, const run_result &r) {
	        EXPECT_NE(r.err.find("nested 200 deep"), std::string::npos) << r.err;
        }},
    {"doctor_takes_a_manifest_nested_199_deep",
        [](const registered_home &h) {
	        // Again one level for the manifest's object and 198 for the arrays: 199, the last
	        // depth that passes.
	        add_to_chromium_manifest(h, "\"added\": " + nested(198));
	        return h.bridge({"doctor", "--json"});
        },
        0,
        [](const registered_home &h, const run_result &) {
	        EXPECT_TRUE(json_check(h, "manifest-valid-json")["ok"].get<bool>());
        }},
    {"doctor_calls_a_manifest_nested_200_deep_not_json",
        [](const registered_home &h) {
	        // One array more than the case above, so 200 levels, the first depth refused.
	        add_to_chromium_manifest(h, "\"added\": " + nested(199));
	        return h.bridge({"doctor"});
        },
        1,
        [](const registered_home &, const run_result &r) {
	        EXPECT_NE(r.out.find("[FAIL] valid JSON: the file nests arrays or objects 200 deep"), std::string::npos)
	            << r.out;
        }},
    {"send_refuses_a_message_nested_200_deep_before_starting_the_host",
        [](const registered_home &h) {
	        // The host's path does not exist, so the status tells which step came first: 65 is the
	        // message refused, while a try at starting this host ends in 69, as in the 4 MiB case
	        // below.
	        return h.bridge({"send", "{\"action\":\"ping\",\"x\":" + nested(199) + "}", "--host", "/nonexistent"});
        },
        65,
        [](const registered_home &, const run_result &r) {
	        EXPECT_NE(r.err.find("not JSON"), std::string::npos) << r.err;
        }},
    {"send_reads_no_more_than_4_MiB",
        [](const registered_home &h) {
	        run_options in;
	        // The opening quote and 4194302 letters make 4194303 bytes, and the closing quote
	        // makes exactly 4 MiB. Only "tail" goes past the bound, after a string that was
	        // already complete JSON.
	        in.chunks = {"\"" + std::string((4 << 20) - 2, 'x'), "\"", "tail"};
	        return h.bridge({"send", "-", "--host", "/bin/true"}, in);
        },
        65,
        [](const registered_home &, const run_result &r) {
	        EXPECT_NE(r.err.find("over 4 MiB"), std::string::npos) << r.err.substr(0, 300);
	        EXPECT_EQ(r.out, "");
        }},
    {"send_takes_a_4_MiB_message_from_standard_input",
        [](const registered_home &h) {
	        run_options in;
	        // The same text without the tail is 4194304 bytes, which is still taken. Status 69
	        // shows that the message was accepted and that it was the missing host that stopped
	        // the run.
	        in.chunks = {"\"" + std::string((4 << 20) - 2, 'x'), "\""};
	        return h.bridge({"send", "-", "--host", "/nonexistent"}, in);
        },
        69,
        [](const registered_home &, const run_result &r) {
	        EXPECT_EQ(r.err.find("over 4 MiB"), std::string::npos) << r.err.substr(0, 300);
        }},
    {"decode_reads_no_more_than_4_MiB",
        [](const registered_home &h) {
	        run_options in;
	        // "presence:" is 9 bytes, so the first chunk is exactly 4 MiB and the lone "1" after
	        // it is the one byte too many.
	        in.chunks = {"presence:" + std::string((4 << 20) - 9, '1'), "1"};
	        return h.bridge({"decode", "-"}, in);
        },
        65,
        [](const registered_home &, const run_result &r) {
	        EXPECT_NE(r.err.find("over 4 MiB"), std::string::npos) << r.err.substr(0, 300);
	        EXPECT_EQ(r.out, "");
        }},
    {"decode_takes_4_MiB",
        [](const registered_home &h) {
	        run_options in;
	        in.chunks = {"presence:" + std::string((4 << 20) - 9, '1')};
	        return h.bridge({"decode", "-"}, in);
        },
        0,
        [](const registered_home &, const run_result &r) {
	        // The 64 ones and the three characters that close the output make 67, so a match at
	        // size() - 67 means the output ends there and the long value was not cut.
	        EXPECT_EQ(r.out.rfind(std::string(64, '1') + "\"}\n"), r.out.size() - 67) << r.err;
        }},
};

// The case's name becomes the end of the test's name, so it must be unique within its array and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Readers, BoundedReading, testing::ValuesIn(nesting_cases),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- Presence records: each field of the type the host writes, or the record is reported. ---- */

struct record_case {
	const char *name;
	// The whole text of the presence file, which need not be JSON.
	std::string record;
	std::string why;  /* in the check's message */
};

void
PrintTo(const record_case &c, std::ostream *os)
{
	*os << c.name;
}

class PresenceRecord : public testing::TestWithParam<record_case> {};

// Goes through the doctor's text, its JSON, the fix that the JSON offers, and the doctor once
// more. The later steps depend on the earlier ones, so the ASSERTs stop the test before a missing
// check or a malformed fix is used.
TEST_P(PresenceRecord, ThatDoesNotFitIsReportedAndTheFixMovesItAside)
{
	const auto &c = GetParam();
	registered_home home;
	const std::string file = home / "Library/Application Support/Ravlo/companion-presence.json";
	write_text(file, c.record);

	auto text = home.bridge({"doctor"});
	EXPECT_EQ(text.status, 1) << text.out << text.err;
	EXPECT_NE(text.out.find("[FAIL] any browser: presence record readable: " + file + ": " + c.why),
	    std::string::npos) << text.out << text.err;

	auto r = home.bridge({"doctor", "--json"});
	EXPECT_EQ(r.status, 1) << r.err;
	auto doc = report_of(r);
	auto check = doctor_check(doc, "companion", "presence-any");
	ASSERT_TRUE(check.is_object()) << r.out;
	EXPECT_FALSE(check["ok"].get<bool>());
	EXPECT_NE(check["message"].get<std::string>().find(c.why), std::string::npos) << check.dump(2);
	EXPECT_EQ(check["problem"]["code"], "presence-record-unreadable");
	EXPECT_FALSE(doc["ok"].get<bool>());

	/* The fix, run as given, leaves the companion section as if never reached. */
	auto fix = check["problem"]["fix"];
	// The fix is a list of commands, each a list of arguments. Here it must be a single command,
	// so that running fix[0] is the whole of the fix.
	ASSERT_TRUE(fix.is_array() && fix.size() == 1) << check.dump(2);
	auto argv = fix[0].get<std::vector<std::string>>();
	// Four items are the program, "move-aside" and two more, the last being where the record ends
	// up. Checking this first keeps the indexing below in range.
	ASSERT_EQ(argv.size(), 4u) << check.dump(2);
	ASSERT_EQ(argv[1], "move-aside");
	run_options step;
	// argv[0] is given to run_program as the program, so the arguments start at the second item.
	step.args.assign(argv.begin() + 1, argv.end());
	ASSERT_EQ(run_program(argv[0], step).status, 0);
	// The record must be moved with its bytes unchanged, not deleted or tidied, so that it can
	// still be looked at.
	EXPECT_EQ(read_file(argv[3]), c.record);
	auto after = report_of(home.bridge({"doctor", "--json"}));
	auto mended = doctor_check(after, "companion", "presence-any");
	// Not reached is a state of its own and no failure: the report as a whole is ok again.
	EXPECT_EQ(mended["state"], "not-reached") << mended.dump(2);
	EXPECT_TRUE(after["ok"].get<bool>()) << after.dump(2);
}

// The last two cases come close to the start that the host writes: last_seen_unix, extension_id,
// bridge_version, then message. One is cut before the message key is complete and the other has a
// space in its id, so neither counts as the host's and both are plain "not JSON". In the 1e300
// case the number is valid JSON but fits no integer of seconds.
const record_case record_cases[] = {
    {"extension_id_a_number", R"({"last_seen_unix":1700000000,"extension_id":5})",
        "extension_id is a number, not a string"},
    {"last_seen_unix_a_string", R"({"last_seen_unix":"yesterday","extension_id":"x"})",
        "last_seen_unix is a string, not a number"},
    {"last_seen_unix_past_any_date", R"({"last_seen_unix":1e300,"extension_id":"x"})",
        "last_seen_unix is not a whole number of seconds"},
    {"last_seen_unix_missing", R"({"extension_id":"x"})", "no last_seen_unix"},
    {"bridge_version_a_list", R"({"last_seen_unix":1,"extension_id":"x","bridge_version":["0.1"]})",
        "bridge_version is an array, not a string"},
    {"message_not_an_object", R"({"last_seen_unix":1,"extension_id":"x","message":"ping"})",
        "message is a string, not an object"},
    {"companion_version_a_number", R"({"last_seen_unix":1,"extension_id":"x","message":{"version":2}})",
        "message's version is a number, not a string"},
    {"record_not_an_object", "[1700000000]", "the record is an array, not an object"},
    {"record_not_json", R"({"last_seen_unix":1,"extension_id":"x")", "not JSON"},
    {"nested_100000_deep_without_the_hosts_start",
        R"({"last_seen_unix":1,"extension_id":"x","message":)" + nested(100000) + "}", "nested 200 deep"},
    {"hosts_start_cut_before_the_message",
        R"({"last_seen_unix":1,"extension_id":"x","bridge_version":")" RAVLO_VERSION R"(","mess)", "not JSON"},
    {"hosts_start_with_an_id_the_host_never_writes",
        R"({"last_seen_unix":1,"extension_id":"a b","bridge_version":")" RAVLO_VERSION R"(","message":{)", "not JSON"},
};

INSTANTIATE_TEST_SUITE_P(Readers, PresenceRecord, testing::ValuesIn(record_cases),
    [](const auto &row) { return std::string(row.param.name); });

/*
 * ---- A message that does not read, in a record the host wrote: the host
 * checks nothing of the message, so its fixed start still tells that
 * something reached it. Said, not failed, and repair leaves it. ----
 */

struct odd_message_case {
	const char *name;
	std::string message;  /* sent to the host as a presence */
	std::string words;    /* in the check's message */
};

void
PrintTo(const odd_message_case &c, std::ostream *os)
{
	*os << c.name;
}

class PresenceOfAnOddMessage : public testing::TestWithParam<odd_message_case> {};

// The record is made by running the host itself, not written by the test, so its start is what the
// host really writes. The doctor must then pass it in both forms of output, and repair must find
// nothing to do.
TEST_P(PresenceOfAnOddMessage, CountsAsReachedAndRepairLeavesIt)
{
	const auto &c = GetParam();
	registered_home home;
	run_options send;
	send.chunks = {frame(c.message)};
	// Points the host at the test's home, where the record is read back below.
	send.env["HOME"] = home.path();
	send.env["RAVLO_LAUNCH_RECORD"] = std::nullopt;
	ASSERT_EQ(run_program(recording_host_path, send).status, 0);
	const std::string file = home / "Library/Application Support/Ravlo/companion-presence.json";
	const std::string record = read_file(file);
	// An empty record would make the comparison after repair prove nothing.
	ASSERT_NE(record, "");

	auto r = home.bridge({"doctor", "--json"});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	auto doc = report_of(r);
	auto check = doctor_check(doc, "companion", "presence-any");
	ASSERT_TRUE(check.is_object()) << r.out;
	EXPECT_EQ(check["state"], "passed") << check.dump(2);
	const std::string said = check["message"].get<std::string>();
	// None of the messages carries an extension id, so the id named here must come from what the
	// host wrote around the message.
	EXPECT_NE(said.find("extension " + std::string(companion_id)), std::string::npos) << said;
	EXPECT_NE(said.find(c.words), std::string::npos) << said;
	/* The host's clock, not a time the message wrote after it. */
	EXPECT_EQ(said.find("1970"), std::string::npos) << said;
	EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);

	auto text = home.bridge({"doctor"});
	EXPECT_EQ(text.status, 0) << text.out << text.err;
	EXPECT_EQ(text.out.find("presence-record-unreadable"), std::string::npos) << text.out;

	auto mend = home.bridge({"repair", "--json"});
	EXPECT_EQ(mend.status, 0) << mend.out << mend.err;
	// An empty list of steps and an unchanged file are both needed: the first is what repair says,
	// the second what it did.
	EXPECT_EQ(report_of(mend)["steps"], json::array()) << mend.out;
	EXPECT_EQ(read_file(file), record) << "repair touched the record";
}

// The last two messages close their object early, so what follows lands in the record itself as a
// second last_seen_unix. A string there is reported as the part that does not read. A 0 does read,
// and would date the record to 1970 if it were preferred to the host's own time.
const odd_message_case odd_message_cases[] = {
    {"not_json", R"({"action":"presence","browser_family":"firefox",)",
        "its message is not JSON, which no browser sends: a local program sent it"},
    {"nested_100000_deep", R"({"action":"presence","pad":)" + nested(100000) + "}",
        "its message is nested 200 deep, past what Chromium's JSON reader takes: a local program sent it"},
    {"an_array", R"([{"action":"presence"}])", "its message is an array, not an object"},
    {"version_a_number", R"({"action":"presence","version":2})", "its message's version is a number, not a string"},
    {"time_written_again_after_the_hosts", R"({"action":"presence"},"last_seen_unix":"then")",
        "the rest of it does not read: last_seen_unix is a string, not a number"},
    {"time_written_again_and_readable", R"({"action":"presence"},"last_seen_unix":0)",
        "companion version none sent"},
};

INSTANTIATE_TEST_SUITE_P(Readers, PresenceOfAnOddMessage, testing::ValuesIn(odd_message_cases),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- Manifests' and policies' fields of other types: judged, never a crash. ---- */

struct field_case {
	const char *name;
	std::function<void(json &)> change;
	std::string failing;  /* the chromium section's one failed check */
};

void
PrintTo(const field_case &c, std::ostream *os)
{
	*os << c.name;
}

class ManifestField : public testing::TestWithParam<field_case> {};

// Gathers the ids of all failed checks in the chromium section and compares the whole list, so a
// field of the wrong type must fail its own check and set off no other there.
TEST_P(ManifestField, OfAnotherTypeFailsItsCheckAndTheReportIsPrinted)
{
	const auto &c = GetParam();
	registered_home home;
	home.edit_chromium(c.change);
	auto r = home.bridge({"doctor", "--json"});
	EXPECT_EQ(r.status, 1) << r.err;
	auto doc = report_of(r);
	std::vector<std::string> failed;
	// value() with a default lets the loop run zero times on the empty object that report_of
	// returns for unreadable output; the comparison below then fails instead of an exception being
	// thrown.
	for (const auto &s : doc.value("sections", json::array()))
		if (s["key"] == "chromium")
			for (const auto &check : s["checks"])
				if (check["state"] == "failed")
					failed.push_back(check["id"]);
	EXPECT_EQ(failed, std::vector<std::string>{c.failing}) << r.out;
	EXPECT_EQ(home.bridge({"doctor"}).status, 1);
}

// Each change spoils one field and leaves the rest as installed. In the last case the valid
// origins stay and a 5 is added after them, so one bad entry is enough to fail the list.
const field_case field_cases[] = {
    {"name_a_number", [](json &m) { m["name"] = 5; }, "manifest-name"},
    {"type_a_list", [](json &m) { m["type"] = json::array({"stdio"}); }, "manifest-type"},
    {"path_an_object", [](json &m) { m["path"] = json::object({{"p", "/bin/true"}}); }, "host-path-absolute"},
    {"allowed_origins_a_string",
        [](json &m) { m["allowed_origins"] = "chrome-extension://kpbmeghcnjdaflioehmpcgkbdnjaflic/"; },
        "allowed-entries"},
    {"allowed_origins_holding_a_number", [](json &m) { m["allowed_origins"].push_back(5); }, "allowed-entries"},
};

INSTANTIATE_TEST_SUITE_P(Readers, ManifestField, testing::ValuesIn(field_cases),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- Policy folders: read once a run, within bounds that the doctor states when reached. ---- */

struct policy_case {
	const char *name;
	// "linux" or "macos", passed on as --layout. It also decides which browser folders the home
	// starts with.
	std::string layout;
	std::function<void(const fake_home &)> stage;  /* below home/policy-root */
	bool ok;
	std::string says;  /* in the chrome section's policy check message */
	// Called without a test for emptiness, so a case with nothing more to check gives an empty
	// lambda; an empty std::function would throw.
	std::function<void(const fake_home &)> holds;
};

void
PrintTo(const policy_case &c, std::ostream *os)
{
	*os << c.name;
}

class PolicyFolder : public testing::TestWithParam<policy_case> {};

// The host is installed before the policies are staged, so the verdict comes from the doctor's
// reading alone. The environment then turns the policy root and both macOS tools towards files in
// the test's home.
TEST_P(PolicyFolder, IsReadWithinItsBounds)
{
	const auto &c = GetParam();
	fake_home home(c.layout == "linux"
	                   ? std::vector<std::string>{".config/google-chrome", ".config/google-chrome-beta"}
	                   : std::vector<std::string>{app_support + "Google/Chrome", app_support + "Google/Chrome Beta",
	                         app_support + "Google/Chrome Dev", app_support + "Google/Chrome Canary"});
	ASSERT_EQ(home.bridge({"install", "--layout", c.layout, "--host", recording_host_path}).status, 0);
	c.stage(home);
	run_options env;
	env.env["RAVLO_POLICY_ROOT"] = home / "policy-root";
	// This script takes the place of plutil. It adds its fifth argument, the file to convert, to a
	// log and prints that file as it is, so a staged plist must already hold JSON, and each run
	// leaves one line to count.
	env.env["RAVLO_PLUTIL"] = write_script(home / "bin/plutil", "echo \"$5\" >> \"$HOME/plutil-runs\"\ncat \"$5\"\n");
	env.env["RAVLO_PLUGINKIT"] = write_script(home / "bin/pluginkit", "exit 0\n");
	auto r = home.bridge({"doctor", "--json", "--layout", c.layout}, env);
	auto check = doctor_check(report_of(r), "chrome", "policy");
	ASSERT_TRUE(check.is_object()) << r.out;
	EXPECT_EQ(check["ok"].get<bool>(), c.ok) << check.dump(2);
	EXPECT_NE(check["message"].get<std::string>().find(c.says), std::string::npos) << check.dump(2);
	c.holds(home);
}

// Relative to the home, and ending in a slash so that file names can be appended. In h /
// chrome_policies + "a.json" the slash operator binds first.
const std::string chrome_policies = "policy-root/etc/opt/chrome/policies/managed/";

const policy_case policy_cases[] = {
    {"a_folder_past_1000_entries_is_read_in_part_and_said", "linux",
        [](const fake_home &h) {
	        // Counts from 0 to 1000, so 1001 files, one past the bound. Each is an empty policy,
	        // so the check still passes and only the message tells of the partial reading.
	        for (int i = 0; i < 1001; i++)
		        write_text(h / chrome_policies + "p" + std::to_string(i) + ".json", "{}");
        },
        true, "read only the first 1000 entries of", [](const fake_home &) {}},
    {"a_folder_of_1000_entries_is_read_whole", "linux",
        [](const fake_home &h) {
	        // 999 files and z.json make exactly 1000. The blocking policy is in the name that
	        // sorts last, so a reader going by name and stopping one entry early would miss it and
	        // pass.
	        for (int i = 0; i < 999; i++)
		        write_text(h / chrome_policies + "p" + std::to_string(i) + ".json", "{}");
	        write_text(h / chrome_policies + "z.json", R"({"NativeMessagingBlocklist": ["*"]})");
        },
        false, "NativeMessagingBlocklist in", [](const fake_home &) {}},
    /* Chromium obeys a file the doctor left unread: the check cannot pass on it. */
    {"a_file_over_4_MiB_is_left_unread_and_fails_the_check", "linux",
        [](const fake_home &h) {
	        // The padding alone is 4 MiB, so the JSON around it puts the file over the bound.
	        write_text(h / chrome_policies + "big.json",
	            R"({"NativeMessagingBlocklist": ["*"], "pad": ")" + std::string(4 << 20, 'x') + "\"}");
        },
        false, "big.json is larger than the 4 MiB the doctor reads", [](const fake_home &) {}},
    {"a_blocking_policy_still_says_what_was_left_unread", "linux",
        [](const fake_home &h) {
	        // a.json is enough to fail the check by itself. The message must name big.json all the
	        // same, so that finding one cause does not hide the file left unread.
	        write_text(h / chrome_policies + "a.json", R"({"NativeMessagingBlocklist": ["*"]})");
	        write_text(h / chrome_policies + "big.json", "{\"pad\": \"" + std::string(4 << 20, 'x') + "\"}");
        },
        false, "big.json is larger than the 4 MiB the doctor reads", [](const fake_home &) {}},
    {"a_policy_value_of_another_type_is_ignored_as_the_browser_ignores_it", "linux",
        [](const fake_home &h) {
	        // The blocklist is a string where a list is due, and the other value is the string
	        // "false", not the boolean. Taken at their word, either could turn the host away, yet
	        // the check must pass.
	        write_text(h / chrome_policies + "a.json",
	            R"({"NativeMessagingBlocklist": "*", "NativeMessagingUserLevelHosts": "false"})");
        },
        true, "no administrator's policy turns the host away", [](const fake_home &) {}},
    {"a_policy_nested_100000_deep_is_not_json_and_ignored", "linux",
        [](const fake_home &h) {
	        write_text(h / chrome_policies + "a.json", "{\"NativeMessagingBlocklist\": " + nested(100000, "\"*\"") + "}");
        },
        true, "no administrator's policy turns the host away", [](const fake_home &) {}},
    {"chromes_four_channels_read_their_shared_preferences_once", "macos",
        [](const fake_home &h) {
	        write_text(h / "policy-root/Library/Managed Preferences/com.google.Chrome.plist",
	            R"({"NativeMessagingBlocklist": ["*"]})");
        },
        false, "NativeMessagingBlocklist in",
        [](const fake_home &h) {
	        // The home has four Chrome folders, but the log must hold this path once. A second
	        // reading would add a second line and break the equality.
	        EXPECT_EQ(read_file(h / "plutil-runs"),
	            h / "policy-root/Library/Managed Preferences/com.google.Chrome.plist\n");
        }},
};

INSTANTIATE_TEST_SUITE_P(Readers, PolicyFolder, testing::ValuesIn(policy_cases),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
