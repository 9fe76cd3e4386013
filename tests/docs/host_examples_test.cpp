/*
 * docs/protocol.md against the built programs: every host example is sent
 * to the host (the build whose launcher records its argv), and the reply,
 * exit status, presence files and URL must be exactly those shown; the
 * host's status table is provoked row by row; ravlo-bridge's status table
 * must be the one --help prints; the browsers' words quoted must be those
 * the end-to-end tests measure; the doctor's JSON must be a real run's.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base64url.h"
#include "bridge_tool.h"
#include "presence_home.h"
#include "protocol_doc.h"

using namespace ravlo_test;
using ravlo_doc::example;

namespace {

// Turns the examples and tables of the protocol document into gtest cases: the parameterised
// suites take their cases from ravlo_doc before any test runs, so a new example or row becomes a
// test without a change here. A case builds standard input or arguments from the document's
// fields, runs a built program in a temporary home, and compares what came out with the fields
// shown. The status rows lean on the host examples where one has that status, and otherwise starve
// the host of address space. The last test makes sure that no example has a name outside the known
// kinds.
const std::string source_dir = RAVLO_SOURCE_DIR;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which is why
// a caller that needs the file checks for "".
std::string
slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Empty parts are dropped for every separator but NUL, so "a  b" split at a space gives a and b.
// With NUL they are kept, because an empty program argument is still an argument: "a\0\0b" gives
// a, "" and b.
std::vector<std::string>
split_on(const std::string &text, char sep)
{
	std::vector<std::string> parts;
	size_t start = 0;
	for (size_t i = 0; i <= text.size(); i++)
		if (i == text.size() || text[i] == sep) {
			if (i > start || sep == '\0')
				parts.push_back(text.substr(start, i - start));
			start = i + 1;
		}
	return parts;
}

// Polls every 5 ms and gives up after 30 seconds. The clock is the steady one, so a change of the
// system time cannot shorten or stretch the wait.
bool
wait_for_file(const std::string &path)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!file_exists(path)) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// A missing folder, or a plain file in its place, gives no names instead of an error. The names
// are sorted so that the joined list does not depend on the order of the directory.
std::vector<std::string>
presence_files(const std::string &support)
{
	std::vector<std::string> names;
	if (!std::filesystem::is_directory(support))
		return names;
	for (const auto &n : list_dir(support))
		if (n.rfind("companion-presence", 0) == 0)
			names.push_back(n);
	std::sort(names.begin(), names.end());
	return names;
}

/* What goes on the host's standard input for an example. */
std::string
input_of(const example &ex)
{
	std::string body = ex.value("message");
	// A shown length replaces the body's real size in the header, so an example can announce more
	// or fewer bytes than it sends. Without one, the header is truthful.
	uint32_t length = ex.has("length") ? uint32_t(std::stoul(ex.value("length"))) : uint32_t(body.size());
	size_t header_bytes = ex.has("header bytes") ? std::stoul(ex.value("header bytes")) : 4;
	// "header bytes" cuts the header short: 2 sends its first two bytes and then the message, if
	// any.
	return frame_header(length).substr(0, header_bytes) + body;
}

// The fields HostExample understands. A key that is not here fails the example, so a misspelt
// field cannot go unchecked; add a new key together with the code that checks it.
const std::vector<std::string> host_keys = {
    "given", "length", "header bytes", "message", "reply", "status", "files", "record", "runs", "decoded"};

class HostExample : public testing::TestWithParam<example> {};

// Runs one example in a home of its own, then checks in turn the exit status and streams, the
// presence files and their record, and the launched command. Fields that are left out are claims
// too: no "files" means none were written, and no "runs" means nothing was launched.
TEST_P(HostExample, HostDoesWhatTheDocumentShows)
{
	const example &ex = GetParam();
	SCOPED_TRACE("docs/protocol.md:" + std::to_string(ex.line) + " " + ex.name);
	ASSERT_EQ(ex.unknown_keys(host_keys), std::vector<std::string>{});
	ASSERT_TRUE(ex.has("reply") && ex.has("status")) << "an example shows the reply and the status";

	presence_home h;
	if (ex.has("given")) {
		ASSERT_EQ(ex.value("given"), "~/Library/Application Support/Ravlo is a file")
		    << "a situation this test cannot set up";
		// Puts a plain file where the support folder belongs, so the host cannot make or use a
		// folder there.
		std::ofstream(h.support) << "not a folder\n";
	}
	temp_dir launch;
	const std::string argv_record = launch.path() + "/argv";
	run_options o;
	o.chunks = {input_of(ex)};
	o.env["HOME"] = h.home;
	o.env["RAVLO_LAUNCH_RECORD"] = argv_record;
	o.env["RAVLO_LAUNCH_SLEEP"] = std::nullopt;
	// The two clock readings bracket the run, so a time the host records must lie between them,
	// both ends included, as whole seconds can be equal.
	const long long before = time(nullptr);
	run_result r = run_program(recording_host_path, o);
	const long long after = time(nullptr);

	EXPECT_EQ(r.status, std::stoi(ex.value("status")));
	const std::string reply = ex.value("reply");
	// The word none stands for no output at all. Any other reply is shown as its JSON and gets its
	// length header here before the bytes are compared.
	EXPECT_EQ(printable(r.out), printable(reply == "none" ? std::string() : frame(reply)));
	EXPECT_EQ(r.err, "");

	/* Without "files", nothing may have been recorded. */
	std::string files;
	for (const auto &n : presence_files(h.support))
		files += (files.empty() ? "" : " ") + n;
	EXPECT_EQ(files, ex.value("files"));
	if (ex.has("record")) {
		// The time differs from run to run, so the document's record and the real one are compared
		// from after the time on. The newline is added because a field's value is a single line
		// without one.
		const std::string shown = record_after_time(ex.value("record") + "\n");
		ASSERT_NE(shown, "") << "the record must start with a whole last_seen_unix";
		for (const auto &name : split_on(ex.value("files"), ' ')) {
			SCOPED_TRACE(name);
			std::string actual = read_file(h.support + "/" + name);
			EXPECT_EQ(record_after_time(actual), shown);
			// Skips the fixed start of the record and reads the digits after it; atoll stops at
			// the first character that is not a digit.
			long long seen = std::atoll(actual.c_str() + std::strlen(R"({"last_seen_unix":)"));
			EXPECT_GE(seen, before);
			EXPECT_LE(seen, after);
		}
	}
	// Whatever the outcome, no temporary file may be left beside the presence files.
	EXPECT_EQ(temporary_files(h.support), std::vector<std::string>{});

	if (!ex.has("runs")) {
		EXPECT_FALSE(ex.has("decoded")) << "a decoded payload belongs to a URL";
		EXPECT_FALSE(file_exists(argv_record)) << "nothing should have been launched";
		return;
	}
	ASSERT_TRUE(wait_for_file(argv_record)) << "the launcher was never started";
	// When the record ends in a NUL, the split yields one empty part after the last argument, and
	// that part is dropped below. Only one is removed, so a real empty argument before it stays.
	std::vector<std::string> argv = split_on(read_file(argv_record), '\0');
	if (!argv.empty() && argv.back().empty())
		argv.pop_back();
	std::string command;
	for (const auto &a : argv)
		command += (command.empty() ? "" : " ") + a;
	EXPECT_EQ(command, ex.value("runs"));
	const std::string prefix = "ravlo://browser?payload=";
	ASSERT_FALSE(argv.empty());
	// The URL must be the last argument. This is fatal because the substr below relies on the
	// prefix being there.
	ASSERT_EQ(argv.back().rfind(prefix, 0), 0u) << argv.back();
	auto decoded = decode_base64url(argv.back().substr(prefix.size()));
	ASSERT_TRUE(decoded.has_value()) << "not unpadded base64url: " << argv.back();
	// The payload is checked twice: against the decoded text the document shows, and against the
	// message that was sent, so the document cannot show a payload that differs from its own
	// message.
	EXPECT_EQ(printable(*decoded), printable(ex.value("decoded")));
	EXPECT_EQ(printable(*decoded), printable(ex.value("message"))) << "the URL carries the message as sent";
}

std::vector<example>
host_examples()
{
	// The space belongs to the prefix: it keeps a name that merely begins with the letters "host"
	// out of this suite.
	return ravlo_doc::examples_of(ravlo_doc::document_text(), "host ");
}

std::string
example_name(const testing::TestParamInfo<example> &info)
{
	return ravlo_doc::test_name(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Document, HostExample, testing::ValuesIn(host_examples()), example_name);

class DecodeExample : public testing::TestWithParam<example> {};

// Runs the decode command as written in the document, in a fake home. The command must have
// exactly three words, so a TEXT with spaces cannot be shown.
TEST_P(DecodeExample, BridgePrintsWhatTheDocumentShows)
{
	const example &ex = GetParam();
	SCOPED_TRACE("docs/protocol.md:" + std::to_string(ex.line) + " " + ex.name);
	ASSERT_EQ(ex.unknown_keys({"command", "stdin", "prints", "status"}), std::vector<std::string>{});
	std::vector<std::string> args = split_on(ex.value("command"), ' ');
	ASSERT_EQ(args.size(), 3u) << "ravlo-bridge decode TEXT";
	ASSERT_EQ(args[0], "ravlo-bridge");
	// Compares two truth values: an example with "-" but no stdin fails, and so does one with
	// stdin but no "-".
	ASSERT_EQ(args[2] == "-", ex.has("stdin")) << "standard input is shown exactly when - reads it";
	fake_home home;
	run_options in;
	if (ex.has("stdin"))
		in.chunks = {ex.value("stdin") + "\n"};
	run_result r = home.bridge({args[1], args[2]}, in);
	EXPECT_EQ(r.status, std::stoi(ex.value("status")));
	// The document shows the line without its end, so the newline is added here and must be the
	// only one after it.
	EXPECT_EQ(r.out, ex.value("prints") + "\n");
}

INSTANTIATE_TEST_SUITE_P(Document, DecodeExample,
    testing::ValuesIn(ravlo_doc::examples_of(ravlo_doc::document_text(), "decode ")), example_name);

/*
 * Outcomes no message can cause are caused by an address-space limit just
 * below what the next allocation needs: the smallest limit (to a page) at
 * which `input` still gets `status`, searched for, so the test does not
 * depend on the binary's size or the C library's habits.
 */
run_result
run_with_address_limit(const std::string &input, rlim_t limit)
{
	run_options o;
	o.chunks = {input};
	o.env["RAVLO_LAUNCH_RECORD"] = std::nullopt;
	// The limit is set in the child, so the test's own process keeps its memory. The soft and hard
	// limits are the same.
	o.in_child = [limit] {
		struct rlimit rl = {limit, limit};
		setrlimit(RLIMIT_AS, &rl);
	};
	return run_program(recording_host_path, o);
}

// Halves the range between lo and hi, running the host once per step. It holds that hi still gets
// the wanted status, and relies on a larger limit never doing worse than a smaller one. From 1 GiB
// down to one page of 4096 bytes takes about 18 runs.
std::optional<rlim_t>
smallest_limit_served(const std::string &input, int status)
{
	rlim_t lo = 4096, hi = rlim_t(1) << 30;
	// If even the largest limit does not give the status, there is nothing to search for.
	if (run_with_address_limit(input, hi).status != status)
		return std::nullopt;
	while (hi - lo > 4096) {
		// Rounding down to a page keeps both ends page multiples. The loop runs only while they
		// are at least two pages apart, so mid falls strictly between them and the search ends.
		rlim_t mid = (lo + hi) / 2 / 4096 * 4096;
		(run_with_address_limit(input, mid).status == status ? hi : lo) = mid;
	}
	return hi;
}

// Pads the message to exactly 262144 bytes. For "ping" the start takes 24 bytes and the closing
// quote and brace 2, which leaves 262118 letters of padding.
std::string
message_of_largest_size(const std::string &action)
{
	std::string m = R"({"action":")" + action + R"(","pad":")";
	return m + std::string(262144 - m.size() - 2, 'q') + "\"}";
}

/* The run that shows a resource row, or nullopt for a status no limit causes. */
std::optional<run_result>
run_out_of_resources(int status)
{
	// Both messages have the same size, so a limit found with ping also has room to read open.
	// What open needs beyond that is the memory for its URL.
	const std::string ping = frame(message_of_largest_size("ping"));
	const std::string open = frame(message_of_largest_size("open"));
	std::optional<rlim_t> limit;
	switch (status) {
	case 3: /* room for a small message, not for the largest one */
		limit = smallest_limit_served(frame("x"), 5);
		if (!limit)
			return std::nullopt;
		// The search finds the least space in which a one-byte body is still read and answered
		// with 5. The 16 KiB on top are slack, far below the 262144 bytes the large message needs.
		return run_with_address_limit(ping, *limit + 16 * 1024);
	case 6: /* room for the largest message, not for its base64 */
		limit = smallest_limit_served(ping, 0);
		if (!limit)
			return std::nullopt;
		// Ping succeeds at this limit without building a URL. Open must also hold its base64,
		// 349526 characters for 262144 bytes, which no longer fits.
		return run_with_address_limit(open, *limit);
	case 7: /* room for the base64, not for the URL around it */
		limit = smallest_limit_served(open, 0);
		if (!limit)
			return std::nullopt;
		// One page below the least limit at which open succeeds, so the last memory it needs is
		// what is refused.
		return run_with_address_limit(open, *limit - 4096);
	}
	return std::nullopt;
}

class HostStatusRow : public testing::TestWithParam<std::vector<std::string>> {};

// Settles a row in one of three ways: status 0 is checked against the table of actions, a status
// with examples must show the same reply as they do, and one without examples is provoked by a
// memory limit.
TEST_P(HostStatusRow, IsWhatTheHostDoes)
{
	const auto &row = GetParam();
	ASSERT_EQ(row.size(), 3u) << "outcome, reply, status";
	const std::string &reply = row[1];
	const int status = std::stoi(row[2]);
	// The status is compared as text, so the table and the examples must write it the same way.
	std::vector<example> shown;
	for (const auto &ex : host_examples())
		if (ex.value("status") == row[2])
			shown.push_back(ex);

	if (status == 0) {
		/* "see above": each action's success, as its own table shows it, has an example. */
		EXPECT_EQ(reply, "see above");
		auto actions = ravlo_doc::marked_table(ravlo_doc::document_text(), "host actions");
		EXPECT_FALSE(actions.empty());
		for (const auto &action : actions) {
			ASSERT_EQ(action.size(), 3u) << "action, what the host does, reply and status";
			SCOPED_TRACE(action[0]);
			const std::string &cell = action[2];
			// The cell holds the reply in backticks and then the status, as in `REPLY`, 0. Its
			// backticks are still there because marked_table strips them only when they enclose
			// the whole cell. Without any backtick, both searches end at npos and the check below
			// fails.
			size_t open = cell.find('`'), close = cell.find('`', open + 1);
			ASSERT_NE(close, std::string::npos) << cell;
			ASSERT_EQ(cell.substr(close + 1), ", 0") << cell;
			const std::string success = cell.substr(open + 1, close - open - 1);
			EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
			    [&](const example &ex) { return ex.value("reply") == success; }))
			    << "no example shows " << success;
		}
		return;
	}
	if (!shown.empty()) {
		/* The examples themselves run in HostExample. */
		for (const auto &ex : shown)
			EXPECT_EQ(ex.value("reply"), reply) << ex.name;
		return;
	}
#if defined(__APPLE__)
	GTEST_SKIP() << "macOS does not enforce RLIMIT_AS, so no address-space limit can cause this row";
#endif
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#endif
	// Reached only by a status that no example shows. A new row of this kind needs a case in
	// run_out_of_resources, or it fails here.
	std::optional<run_result> r = run_out_of_resources(status);
	ASSERT_TRUE(r.has_value()) << "status " << status << " has no example, and no limit causes it";
	EXPECT_EQ(r->status, status);
	EXPECT_EQ(printable(r->out), printable(reply == "none" ? std::string() : frame(reply)));
}

// Names the case after its status, such as status_3. gtest wants unique names within a suite, so a
// status can have only one row. A row of the wrong width still gets a name, and then fails in the
// test.
std::string
status_row_name(const testing::TestParamInfo<std::vector<std::string>> &info)
{
	return "status_" + (info.param.size() == 3 ? ravlo_doc::test_name(info.param[2]) : "malformed");
}

INSTANTIATE_TEST_SUITE_P(Document, HostStatusRow,
    testing::ValuesIn(ravlo_doc::marked_table(ravlo_doc::document_text(), "host statuses")),
    status_row_name);

/* Status -> meaning, continuation lines joined, from --help's "Exit status:" table. */
std::map<int, std::string>
help_statuses(const std::string &help)
{
	// An entry has two spaces, the number in columns 2 to 6 and its meaning from column 7; a line
	// starting with seven spaces continues the entry before it. So "  65   bad" followed by "
	// data" gives 65 and "bad data".
	std::map<int, std::string> table;
	size_t at = help.find("\nExit status:\n");
	if (at == std::string::npos)
		return table;
	int last = -1;
	// The 14 skips the heading with both its newlines. split_on drops blank lines, so the table
	// ends at the first line with text that fits neither form.
	for (const auto &line : split_on(help.substr(at + 14), '\n')) {
		if (line.size() > 7 && line.compare(0, 7, std::string(7, ' ')) == 0 && last >= 0)
			table[last] += " " + line.substr(7);
		else if (line.size() > 7 && line.compare(0, 2, "  ") == 0 && std::isdigit(line[2])) {
			last = std::stoi(line.substr(2, 5));
			table[last] = line.substr(7);
		} else
			break;
	}
	return table;
}

TEST(BridgeStatusTable, IsTheOneHelpPrints)
{
	fake_home home;
	run_result r = home.bridge({"--help"});
	ASSERT_EQ(r.status, 0) << r.err;
	std::map<int, std::string> help = help_statuses(r.out);
	ASSERT_FALSE(help.empty()) << r.out;
	std::map<int, std::string> shown;
	for (const auto &row : ravlo_doc::marked_table(ravlo_doc::document_text(), "bridge statuses")) {
		ASSERT_EQ(row.size(), 2u);
		shown[std::stoi(row[0])] = row[1];
	}
	// Comparing whole maps works both ways: a status missing from the document, one missing from
	// the help and a changed wording all fail.
	EXPECT_EQ(shown, help);
}

/*
 * The browsers' own words cannot be produced here; the end-to-end tests
 * measure them on real browsers. What the document quotes must be what
 * those tests assert and what the doctor quotes.
 */
TEST(BrowserWords, AreTheOnesTheEndToEndTestsMeasure)
{
	auto rows = ravlo_doc::marked_table(ravlo_doc::document_text(), "browser words");
	ASSERT_FALSE(rows.empty());
	const std::string doctor_words = slurp(source_dir + "/tools/ravlo-bridge/browser_words.cpp");
	for (const auto &row : rows) {
		ASSERT_EQ(row.size(), 3u);
		SCOPED_TRACE(row[0]);
		// The test sources are searched for the words in single quotes, the doctor's C++ source
		// for the same words in double quotes.
		const std::string quoted = "'" + row[1] + "'";
		const std::string test = slurp(source_dir + "/" + row[2]);
		// slurp gives "" for a missing file, so a wrong path in the table stops here with its
		// name.
		ASSERT_NE(test, "") << row[2];
		bool asserted = false;
		// The assert and the quoted words must stand on the same source line; an assertion wrapped
		// over two lines does not count.
		for (const auto &line : split_on(test, '\n'))
			asserted = asserted || (line.find("assert") != std::string::npos &&
			                           line.find(quoted) != std::string::npos);
		EXPECT_TRUE(asserted) << row[2] << " asserts no " << quoted;
		EXPECT_NE(doctor_words.find('"' + row[1] + '"'), std::string::npos)
		    << "the doctor does not quote " << row[1];
	}
}

/* "…" in a shown string stands for any text. */
bool
glob_match(const std::string &shown, const std::string &actual)
{
	// The mark takes several bytes in UTF-8, so it is searched for and skipped as a string, not as
	// one character.
	static const std::string ellipsis = "…";
	size_t star = shown.find(ellipsis);
	if (star == std::string::npos)
		return shown == actual;
	const std::string head = shown.substr(0, star), rest = shown.substr(star + ellipsis.size());
	if (actual.compare(0, head.size(), head) != 0)
		return false;
	// Tries every place where the rest could begin, including the very end, so the mark may also
	// stand for nothing. For "a…c" and "abbc", the rest "c" is tried on "bbc", "bc" and then "c",
	// which matches. A second mark is handled by the recursion.
	for (size_t from = head.size(); from <= actual.size(); from++)
		if (glob_match(rest, actual.substr(from)))
			return true;
	return false;
}

/* Where actual differs from what the document shows; empty when it does not. */
std::string
json_difference(const nlohmann::json &shown, const nlohmann::json &actual, const std::string &where)
{
	// Descends through both values together and returns the first difference, with its path, such
	// as $.list[0].name. Strings go through glob_match; everything else must be equal.
	if (shown.is_string() && actual.is_string())
		return glob_match(shown, actual) ? "" : where + ": shown " + shown.dump() + ", got " + actual.dump();
	if (shown.is_array() && actual.is_array()) {
		size_t n = shown.size();
		// A last element of "…" allows any number of further elements. With two elements and the
		// mark shown, n is 3, so the real array needs at least 2 and only those two are compared.
		bool more = n > 0 && shown.back() == "…";
		if (more ? actual.size() < n - 1 : actual.size() != n)
			return where + ": " + std::to_string(actual.size()) + " elements, shown " + shown.dump();
		for (size_t i = 0; i < (more ? n - 1 : n); i++)
			if (auto m = json_difference(shown[i], actual[i], where + "[" + std::to_string(i) + "]"); !m.empty())
				return m;
		return "";
	}
	if (shown.is_object() && actual.is_object()) {
		// Keys are checked in both directions, so a key the program adds must be put in the
		// document too.
		for (const auto &[k, v] : actual.items())
			if (!shown.contains(k))
				return where + ": key " + k + " not shown";
		for (const auto &[k, v] : shown.items()) {
			if (!actual.contains(k))
				return where + ": no key " + k;
			if (auto m = json_difference(v, actual[k], where + "." + k); !m.empty())
				return m;
		}
		return "";
	}
	// Numbers, booleans and nulls end here, and so do two values of different kinds.
	return shown == actual ? "" : where + ": shown " + shown.dump() + ", got " + actual.dump();
}

class DoctorExample : public testing::TestWithParam<example> {};

// Sets up the situation named by "given", runs the shown command and compares its JSON with the
// document's. A new "given" needs a branch here, since an unknown one fails the test.
TEST_P(DoctorExample, IsARealRun)
{
	const example &ex = GetParam();
	SCOPED_TRACE("docs/protocol.md:" + std::to_string(ex.line) + " " + ex.name);
	ASSERT_EQ(ex.unknown_keys({"given", "command", "status"}), std::vector<std::string>{});
	// With exceptions turned off, bad JSON gives a discarded value, which the next check reports
	// as a test failure.
	nlohmann::json shown = nlohmann::json::parse(ex.json, nullptr, false);
	ASSERT_FALSE(shown.is_discarded()) << "the example is not JSON";

	fake_home home({".config/chromium", "Library/Application Support", "bin"});
	run_options o;
	if (ex.value("given") == "the host registered for Chromium was deleted") {
		// Registers a copy of the host and then deletes it, so the built program stays in place
		// for the other tests.
		const std::string host = home / "bin/host";
		std::filesystem::copy_file(recording_host_path, host);
		ASSERT_EQ(home.bridge({"install", "--host", host, "--browser", "chromium"}).status, 0);
		std::filesystem::remove(host);
	} else if (ex.value("given") == "HOME is /dev/null")
		o.env["HOME"] = "/dev/null";
	else
		FAIL() << "a situation this test cannot set up: " << ex.value("given");

	std::vector<std::string> args = split_on(ex.value("command"), ' ');
	ASSERT_GE(args.size(), 2u);
	ASSERT_EQ(args[0], "ravlo-bridge");
	// The first word is the program itself, which home.bridge stands for.
	args.erase(args.begin());
	run_result r = home.bridge(args, o);
	EXPECT_EQ(r.status, std::stoi(ex.value("status")));
	nlohmann::json actual = nlohmann::json::parse(r.out, nullptr, false);
	ASSERT_FALSE(actual.is_discarded()) << r.out;
	EXPECT_EQ(json_difference(shown, actual, "$"), "");
}

INSTANTIATE_TEST_SUITE_P(Document, DoctorExample,
    testing::ValuesIn(ravlo_doc::examples_of(ravlo_doc::document_text(), "doctor, ")), example_name);

/* An example this program does not run must be one the companion's tests run. */
TEST(DocumentExamples, AreAllOfAKindTheTestsRun)
{
	// The suites pick their examples by prefix, so one with a mistyped kind would be run by none
	// of them; this loop makes it fail. The safari examples are accepted here but not run in this
	// program.
	for (const auto &ex : ravlo_doc::examples(ravlo_doc::document_text())) {
		bool known = ex.name.rfind("host ", 0) == 0 || ex.name.rfind("safari ", 0) == 0 ||
		             ex.name.rfind("decode ", 0) == 0 ||
		             ex.name.rfind("doctor, ", 0) == 0;
		EXPECT_TRUE(known) << "docs/protocol.md:" << ex.line << ": " << ex.name;
		// Catches a marker with no fenced block after it, for instance because a line of prose
		// came between them.
		EXPECT_TRUE(!ex.fields.empty() || !ex.json.empty()) << "empty example " << ex.name;
	}
}

} // namespace
