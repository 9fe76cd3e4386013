/*
 * doctor: a good registration passes; each common misconfiguration fails
 * the check it belongs to, with the fix for it; and the host is run the way
 * its browser runs it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <unistd.h>

#include "bridge_tool.h"
#include "broken_states.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {



// Gives the names of the failed checks in the order the report prints them. The mark "  [FAIL] "
// is 9 characters wide and the name runs from there to the line's first colon: in "  [FAIL] type
// is stdio: ..." the colon is at 22, so 22 - 9 = 13 characters are kept. A line with no colon is
// kept to its end. A check name that itself holds a colon would come back cut short.
std::vector<std::string>
failed_checks(const std::string &out)
{
	std::vector<std::string> failed;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line))
		if (line.rfind("  [FAIL] ", 0) == 0)
			failed.push_back(line.substr(9, line.find(':') == std::string::npos ? std::string::npos
			                                                                    : line.find(':') - 9));
	return failed;
}

} // namespace

TEST(Doctor, PassesOnAGoodRegistration)
{
	registered_home home;
	auto r = home.bridge({"doctor"});
	EXPECT_EQ(r.status, 0) << r.out;
	// Comparing with an empty list, rather than testing for emptiness, makes a failing run print
	// the names of the checks that failed.
	EXPECT_EQ(failed_checks(r.out), std::vector<std::string>{}) << r.out;
	EXPECT_NE(r.out.find("[ok]   host answers \"ping\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("All checks passed."), std::string::npos) << r.out;
	/* Checking presence must not record it. */
	EXPECT_FALSE(file_exists(home / "Library/Application Support/Ravlo")) << r.out;
}

namespace {

/* Each broken state judged by the text report: the one check it fails, and its fix line. */
struct misjudged {
	// Also becomes the gtest parameter name, so it may hold only letters, digits and underscores
	// and must differ from the other rows'.
	const char *state;                  /* a row of broken_states.h */
	// Compared whole with what failed_checks returns, so it is the text before the line's first
	// colon, and a second failing check breaks the row.
	std::string failed;                 /* the one check that fails */
	// Substrings, in no set order, that must be found on the single line after the failure. Text
	// the doctor moves to a later line no longer counts.
	std::vector<std::string> fix_says;  /* what the line under it holds */
};

// These strings are built at start-up in the order they are defined in this file, and the table
// below copies them, so they must stay above it.
const std::string not_found = "Specified native messaging host not found.";
const std::string forbidden = "Access to the specified native messaging host is forbidden.";
const std::string exited = "Native host has exited.";
const std::string comm_error = "Error when communicating with the native messaging host.";

// A new row needs a state of the same name in broken_states.h; the staging and any extra doctor
// arguments come from there, while this table holds only the verdict expected.
const misjudged misconfigurations[] = {
    {"ManifestMissing", "manifest present", {not_found, "ravlo-bridge install"}},
    {"ManifestNotJSON", "valid JSON", {not_found, "ravlo-bridge install"}},
    {"ManifestAJSONList", "valid JSON", {not_found}},
    {"NameNotTheFileName", "name matches the file name", {not_found, "com.ravlo.native_messaging"}},
    {"TypeNotStdio", "type is stdio", {not_found}},
    {"ARelativeHostPath", "host path is absolute", {not_found, "ravlo-bridge install-host && ", "ravlo-bridge install"}},
    /* Chromium starts it, and its exec fails: the words race between the end of the pipe and the write. */
    {"TheHostPathIsAFolder", "host present and executable",
        {"reports \"" + exited + "\" (or \"" + comm_error + "\")", "install-host && ", "ravlo-bridge install"}},
    {"HostNotExecutable", "host present and executable",
        {"reports \"" + exited + "\" (or \"" + comm_error + "\")", "chmod 755 "}},
    {"EdgeCompanionIdMissing", "allowed origins include the companion", {forbidden, "ravlo-bridge install"}},
    {"DevelopmentIdNotRegistered", "allowed origins include the companion and " + dev_id,
        {forbidden, "ravlo-bridge install --extension-id " + dev_id}},
    {"OriginsNotAList", "every allowed entry well-formed", {not_found, "ravlo-bridge install"}},
    {"AFirefoxAddOnIdNamedNowButNotAllowed", "allowed extensions include dev@ravlo.com",
        {"No such native application com.ravlo.native_messaging", "--firefox-extension-id dev@ravlo.com"}},
    {"HostExitsWithoutReplying", "host answers \"ping\"", {exited, "ravlo-bridge send", "install-host && "}},
    {"HostRepliesSomethingElse", "host answers \"ping\"", {"install-host && "}},
    {"HostNeverAnswers", "host answers \"ping\"", {"install-host && "}},
    {"PresenceParentMissing", "parent folder exists and is writable", {"presence_write_failed", "mkdir -p"}},
    {"PresenceFolderIsAFile", "presence folder is a writable folder", {"presence_write_failed"}},
    {"NoBrowserAtAll", "a supported browser", {"ravlo-bridge install"}},
};

} // namespace

class EachMisconfiguration : public testing::TestWithParam<misjudged> {};

// Stages the named state over a good registration, runs the doctor with the arguments that state
// asks for, then reads the report as text: exit status 1, one failed check, and the fix on the
// line directly beneath it.
TEST_P(EachMisconfiguration, FailsItsOneCheckWithItsFixUnderIt)
{
	const auto &c = GetParam();
	// The lookup is by name and gives null for a name it does not know; the assertion ends the
	// test there, before row is used.
	const broken_state *row = broken_state_named(c.state);
	ASSERT_NE(row, nullptr) << c.state << " is not a row of broken_states.h";
	registered_home home;
	row->stage(home, "");
	std::vector<std::string> args{"doctor"};
	// Some states show only when the doctor is told more, so the row's own arguments follow the
	// subcommand.
	args.insert(args.end(), row->doctor_args.begin(), row->doctor_args.end());
	auto r = home.bridge(args);
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(failed_checks(r.out), std::vector<std::string>{c.failed}) << r.out;
	auto at = r.out.find("  [FAIL] " + c.failed);
	// Fatal, because the slicing below counts from this position and would mean nothing without
	// it.
	ASSERT_NE(at, std::string::npos) << r.out;
	auto next_line = r.out.find('\n', at) + 1;
	// Takes just the one line after the failure, without its newline, so a fix printed for some
	// other check cannot satisfy the row.
	auto fix_line = r.out.substr(next_line, r.out.find('\n', next_line) - next_line);
	// The nine spaces are as wide as "  [FAIL] ", which puts the fix under the check's name.
	// Calling rfind with position 0 makes this a prefix test.
	EXPECT_EQ(fix_line.rfind("         fix: ", 0), 0u) << r.out;
	for (const auto &says : c.fix_says)
		EXPECT_NE(fix_line.find(says), std::string::npos) << "fix lacks \"" << says << "\": " << fix_line;
	EXPECT_NE(r.out.find("1 problem found."), std::string::npos) << r.out;
}

// Names the tests by state, so a single state can be picked with a gtest filter instead of by its
// index.
INSTANTIATE_TEST_SUITE_P(BrokenStates, EachMisconfiguration, testing::ValuesIn(misconfigurations),
    [](const testing::TestParamInfo<misjudged> &row) { return std::string(row.param.state); });

// The script stands in for the host and speaks native messaging: a 4-byte length, then JSON. It
// reads 21 bytes, which is 4 plus the 17 of {"action":"ping"}, and its reply opens with octal 053,
// that is 43, the length of the JSON after it. Changing the reply's text, its version included,
// means changing that byte too.
TEST(Doctor, RunsTheHostAsEachBrowserDoes)
{
	fake_home home({".config/chromium", ".mozilla", "Library/Application Support"});
	/* Records how it was run and what it read, then answers like the host. */
	const std::string host = write_script(home / "bin/host",
	    "{ printf 'args:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n';\n"
	    "  printf 'cwd: %s\\n' \"$(pwd)\"; printf 'home: %s\\n' \"$HOME\";\n"
	    "  printf 'path: %s\\n' \"$PATH\"; printf 'leak: %s\\n' \"${RAVLO_DOCTOR_LEAK-unset}\"; } >> \"$HOME/calls-${0##*/}\"\n"
	    "head -c 21 >> \"$HOME/input-${0##*/}\"\n"
	    "printf '\\053\\000\\000\\000{\"ok\":true,\"app\":\"Ravlo\",\"bridge\":\"0.1.10\"}'\n");
	/* Two copies: the doctor runs each distinct host once, whoever else points at it, all at
	 * the same time; so each copy records into files of its own. */
	const std::string firefox_host = home / "bin/firefox-host";
	// The script names its records after the last part of its own path, so this copy writes
	// calls-firefox-host and input-firefox-host while the first writes calls-host and input-host.
	fs::copy_file(host, firefox_host);
	ASSERT_EQ(home.bridge({"install", "--host", host, "--browser", "chromium"}).status, 0);
	ASSERT_EQ(home.bridge({"install", "--host", firefox_host, "--browser", "firefox", "--firefox-extension-id",
	              "dev@example.org"}).status, 0);

	run_options leaky;
	// Set only for the doctor's own process. The script prints "unset" when the variable is
	// absent, so the "leak: unset" line expected below shows that the doctor does not hand its
	// whole environment on to the host.
	leaky.env["RAVLO_DOCTOR_LEAK"] = "from the user's shell";
	auto r = home.bridge({"doctor", "--firefox-extension-id", "dev@example.org"}, leaky);
	EXPECT_EQ(r.status, 0) << r.out;

	// What both hosts must see alike: their own folder as working directory, the user's HOME, and
	// a short fixed PATH in place of the caller's. The / binds tighter than the +, so home / "bin"
	// is joined before the text around it.
	const std::string common = "cwd: " + home / "bin" + "\nhome: " + home.path() +
	                           "\npath: /usr/bin:/bin:/usr/sbin:/sbin\nleak: unset\n";
	// Chromium passes the caller's origin, with its closing slash, as the argument. The whole file
	// is compared and the script appends to it, so a second run of the same host would fail here
	// as well.
	EXPECT_EQ(read_file(home / "calls-host"), "args: [chrome-extension://" + std::string(companion_id) + "/]\n" + common);
	// Firefox passes two arguments instead: the path of the manifest, then the add-on's id.
	EXPECT_EQ(read_file(home / "calls-firefox-host"),
	    "args: [" + home.firefox_manifest() + "] [dev@example.org]\n" + common);
	const std::string ping = frame(R"({"action":"ping"})");
	// Both sides go through printable because the length prefix holds bytes that would not read
	// well in a failure message.
	EXPECT_EQ(printable(read_file(home / "input-host")), printable(ping));
	EXPECT_EQ(printable(read_file(home / "input-firefox-host")), printable(ping));
}

TEST(Doctor, AnEmptyManifestFailsEveryFieldCheckAndSkipsTheRun)
{
	registered_home home;
	// An empty object is still valid JSON, so the parse check passes and the checks of single
	// fields are what fail.
	write_text(home.firefox_manifest(), "{}");
	auto r = home.bridge({"doctor"});
	EXPECT_EQ(r.status, 1) << r.out;
	// The vectors are compared in order, so this also fixes the order in which the report lists
	// the field checks.
	EXPECT_EQ(failed_checks(r.out),
	    (std::vector<std::string>{"name matches the file name", "has a description",
	        "type is stdio", "host path is absolute", "every allowed entry well-formed"}))
	    << r.out;
	EXPECT_NE(r.out.find("  [skip] host answers \"ping\""), std::string::npos) << r.out;
}

TEST(Doctor, SystemWideChecksTheSystemFolders)
{
	fake_home home({"Library/Application Support"});
	temp_dir root;
	// A fatal assertion inside a helper ends only the helper; this wrapper ends the test too, so
	// nothing below runs on a half-staged host.
	ASSERT_NO_FATAL_FAILURE(stage_host(home, root.path()));
	// With --root the system folders are looked for under the temporary folder, so the test leaves
	// the machine's own /etc alone.
	ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	auto good = home.bridge({"doctor", "--system", "--root", root.path()});
	EXPECT_EQ(good.status, 0) << good.out;
	EXPECT_NE(good.out.find(root.path() + "/etc/chromium/native-messaging-hosts/" + manifest_name),
	    std::string::npos) << good.out;

	// With nothing registered under the root, the doctor must report one failure for the whole
	// system, not one for each browser.
	temp_dir empty_root;
	auto none = home.bridge({"doctor", "--system", "--root", empty_root.path()});
	EXPECT_EQ(none.status, 1) << none.out;
	EXPECT_EQ(failed_checks(none.out), std::vector<std::string>{"a system-wide registration"}) << none.out;
}

TEST(Doctor, CompanionSectionSaysWhenEachFamilyLastReachedTheHost)
{
	// The presence message goes through the real host, so the test covers both the writing of the
	// record and the doctor's reading of it.
	registered_home home;
	/* The host records presence as the companion reaches it. */
	auto sent = home.bridge({"send", R"({"action":"presence","browser_family":"chromium","version":"2.4.1"})"});
	ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
	const std::string support = home / "Library/Application Support/Ravlo";
	/* An interrupted host's record, and one being written by a host that still runs. */
	write_text(support + "/companion-presence.json.tmp.99999999", "{\"last_se");
	// The number after ".tmp." is the writer's process id. This test's own id belongs to a process
	// that is surely alive, while 99999999 is above the highest id Linux gives out (4194304), so
	// only the first file may be called a leftover.
	write_text(support + "/companion-presence-edge.json.tmp." + std::to_string(getpid()), "{");

	auto r = home.bridge({"doctor"});
	EXPECT_EQ(r.status, 1) << r.out;
	auto companion = r.out.substr(r.out.find("\nCompanion "));
	// The "20" is the start of the year in the time printed, which keeps the test free of the
	// exact moment it runs at.
	EXPECT_NE(companion.find("[ok]   chromium: last reached the host 20"), std::string::npos) << companion;
	EXPECT_NE(companion.find("extension " + std::string(companion_id) + ", companion version 2.4.1"),
	    std::string::npos) << companion;
	// A family that never reached the host is marked [--], not [FAIL]: the list of failures below
	// holds only the leftover record.
	EXPECT_NE(companion.find("[--]   firefox: never reached the host"), std::string::npos) << companion;
	EXPECT_NE(companion.find("[--]   edge: never reached the host"), std::string::npos) << companion;
	EXPECT_EQ(failed_checks(r.out), std::vector<std::string>{"no presence record left half-written"}) << r.out;
	EXPECT_NE(companion.find("companion-presence.json.tmp.99999999"), std::string::npos) << companion;
	// Looks for the suffix alone, so the live writer's file may not be mentioned in the companion
	// section in any wording.
	EXPECT_EQ(companion.find(".tmp." + std::to_string(getpid())), std::string::npos) << "a live writer's file is its own";
}

/* However many an interrupted host left, the doctor names the first few by name and counts the rest. */
TEST(Doctor, ManyHalfWrittenPresenceRecordsAreCountedAndTheFirstByNameListed)
{
	registered_home home;
	const std::string support = home / "Library/Application Support/Ravlo";
	std::vector<std::string> names;
	for (int i = 0; i < 25; i++) {
		/* Written out of order, and beside each record the host keeps. */
		const char *records[] = {"companion-presence.json", "companion-presence-edge.json"};
		// 7 and 25 share no factor, so (i * 7) % 25 takes each value from 0 to 24 once, in the
		// order 0, 7, 14, 21, 3 and so on. The names are therefore distinct, and the suffixes, all
		// nine digits long, sort as text just as they do as numbers.
		names.push_back(std::string(records[i % 2]) + ".tmp." + std::to_string(900000000 + (i * 7) % 25));
		write_text(support + "/" + names.back(), "{");
	}
	// Byte order puts '-' before '.', so the 12 edge records come ahead of the 13 others. The
	// first 20 are then all 12 edge records and the 8 lowest of the rest, and the 5 left over are
	// counted but not named.
	std::sort(names.begin(), names.end());
	auto doc = doctor_json(home, {});
	auto check = doctor_check(doc, "companion", "presence-leftovers");
	std::string message = check["message"];
	EXPECT_TRUE(contains(message, "interrupted hosts left 25 half-written records; the first 20 by name:")) << message;
	// Checks both directions: the first 20 names must be in the message and the other 5 must not.
	// The slash before and the quote after pin the whole file name.
	for (std::size_t i = 0; i < names.size(); i++)
		EXPECT_EQ(contains(message, "/" + names[i] + "'"), i < 20) << names[i] << "\n" << message;
	// One command for the folder, however many files there are. A fix is a list of commands, each
	// a list of arguments, so [0][1] is the subcommand and [0][2] the folder it works on.
	EXPECT_EQ(check["problem"]["fix"].size(), 1u) << check.dump(2);
	EXPECT_EQ(check["problem"]["fix"][0][1], "remove-leftovers") << check.dump(2);
	EXPECT_EQ(check["problem"]["fix"][0][2], support) << check.dump(2);
}

TEST(Doctor, AHalfWrittenCopyOfTheHostIsReported)
{
	fake_home home({".config/chromium", "Library/Application Support"});
	// The host has to be installed before it is registered; both must succeed, or the leftover
	// would not be the only thing wrong.
	ASSERT_EQ(home.bridge({"install-host"}).status, 0);
	ASSERT_EQ(home.bridge({"install"}).status, 0);
	// Lies beside the installed host, with the same temporary suffix as the presence records and
	// again a process id that cannot be running.
	const std::string leftover = home / ".local/lib/ravlo/ravlo-native-messaging.tmp.99999999";
	write_text(leftover, "half a binary");
	auto r = home.bridge({"doctor"});
	EXPECT_EQ(r.status, 1) << r.out;
	EXPECT_EQ(failed_checks(r.out), std::vector<std::string>{"no copy of the host left half-written"}) << r.out;
	EXPECT_NE(r.out.find("rm " + leftover), std::string::npos) << r.out;
}

/*
 * Fixes are pasted into a shell as printed. Set-up installs the tool where
 * PATH may not look, so a fix names it by its path unless PATH finds this
 * very program; either way the printed command must do the job.
 */
TEST(Doctor, FixesRunAsPrintedWhetherOrNotPathFindsTheTool)
{
	temp_dir bin;
	// The link has the tool's plain name but leads to the program under test, so the doctor has to
	// see through the link to know that PATH finds this very program.
	fs::create_symlink(bridge_path, bin.path() + "/ravlo-bridge");
	struct {
		const char *name;
		std::string path_env;
		std::string command_start;
	} cases[] = {
	    {"not on PATH", "/usr/bin:/bin", bridge_path + " install"},
	    {"on PATH through a link", bin.path() + ":/usr/bin:/bin", "ravlo-bridge install"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new home for each case, since the pasted fix registers the host and would leave the
		// second case nothing to mend. It starts with no browser folder, which is what makes the
		// doctor print the "then: " form.
		fake_home home;
		// Puts the host in place first, so that the install command in the fix has something to
		// register.
		auto host = home.bridge({"install-host"});
		ASSERT_EQ(host.status, 0) << host.out << host.err;
		run_options o;
		o.env.emplace("PATH", c.path_env);
		auto r = home.bridge({"doctor"}, o);
		EXPECT_NE(r.status, 0) << r.out;
		const std::string marker = "then: ";
		auto at = r.out.find(marker);
		ASSERT_NE(at, std::string::npos) << r.out;
		// The line tells the user what to do, then gives the command; only the part from the
		// marker to the end of the line is pasted.
		std::string fix = r.out.substr(at + marker.size());
		fix = fix.substr(0, fix.find('\n'));
		EXPECT_EQ(fix.rfind(c.command_start, 0), 0u) << fix;

		/* The user does what the fix says: starts the browser, then pastes. */
		home.mkdir(".config/chromium");
		run_options paste;
		// The fix goes to the shell as a single -c string, so its quoting is tested as the user
		// would meet it.
		paste.args = {"-c", fix};
		paste.env.emplace("PATH", c.path_env);
		paste.env.emplace("HOME", home.path());
		// A value inherited from the shell running the tests could send the install to a
		// configuration folder outside this home.
		paste.env.emplace("XDG_CONFIG_HOME", std::nullopt);
		auto pasted = run_program("/bin/sh", paste);
		EXPECT_EQ(pasted.status, 0) << fix << "\n" << pasted.out << pasted.err;
		// Exit status 0 alone would not show that the fix worked; the manifest must now exist
		// where Chromium looks.
		EXPECT_TRUE(file_exists(home.chromium_manifest())) << fix << "\n" << pasted.out << pasted.err;
	}
}

namespace {

/* One situation staged, and the one code the doctor names it by. */
struct situation {
	const char *name;
	// Receives a home whose registration is already good and breaks one thing in it.
	std::function<void(registered_home &)> stage;
	std::string code;          /* the only code the section reports */
	bool plain_user = false;   /* modes bind only without root's rights */
	// Matched against the key of a section in the JSON report; codes that turn up in other
	// sections are not looked at.
	std::string section = "chromium";
};

// gtest finds this by the argument's type, so it must stay in the namespace of situation. Without
// it a failing row would be shown as the raw bytes of the struct.
void
PrintTo(const situation &s, std::ostream *os)
{
	*os << s.name;
}

/* The host in the home, where install-host puts it, registered. */
void
host_in_home(registered_home &h)
{
	// These assertions return from this helper only, so callers have to check for a fatal failure
	// themselves before going on.
	ASSERT_EQ(h.bridge({"install-host"}).status, 0);
	ASSERT_EQ(h.bridge({"install"}).status, 0);
}

// Neighbouring rows differ by one fact, so that a code which grows too wide is caught by the row
// beside it: the same folder absent, replaced by a file, a link to nothing, a link to itself, or
// closed to writing.
const situation situations[] = {
    {"no_manifest_in_a_sound_folder", [](registered_home &h) { fs::remove(h.chromium_manifest()); },
        "manifest-missing"},
    {"a_file_where_the_hosts_folder_goes",
        [](registered_home &h) {
	        fs::remove_all(h.chromium_folder());
	        write_text(h.chromium_folder(), "x");
        },
        "manifest-folder-not-a-folder"},
    {"the_hosts_folder_a_link_to_nothing",
        [](registered_home &h) {
	        fs::remove_all(h.chromium_folder());
	        // The target is never created, which is what leaves the link dangling.
	        fs::create_symlink(h / "dotfiles/chromium-hosts", h.chromium_folder());
        },
        "manifest-folder-dangling-link"},
    {"the_hosts_folder_a_link_that_loops",
        [](registered_home &h) {
	        fs::remove_all(h.chromium_folder());
	        // The link points at its own path, so following it can never end and the system gives
	        // up with an error other than "not found".
	        fs::create_symlink(h.chromium_folder(), h.chromium_folder());
        },
        "manifest-folder-link-loop"},
    {"the_hosts_folder_not_writable",
        [](registered_home &h) {
	        // The manifest goes first, because deleting a file needs write permission on its
	        // folder, which the next line takes away.
	        fs::remove(h.chromium_manifest());
	        fs::permissions(h.chromium_folder(), fs::perms(0555));
        },
        "manifest-folder-not-writable", true},
    {"the_host_deleted",
        [](registered_home &h) {
	        // Moves the registration to a host inside this home, which the row can then delete
	        // without touching the program under test.
	        host_in_home(h);
	        fs::remove(h / ".local/lib/ravlo/ravlo-native-messaging");
        },
        "host-missing"},
    {"the_hosts_own_folder_not_searchable",
        [](registered_home &h) {
	        host_in_home(h);
	        // Mode 0600 lets the owner list the folder but not enter it, so the host is there and
	        // still cannot be reached.
	        fs::permissions(h / ".local/lib/ravlo", fs::perms(0600));
        },
        "host-folder-unsearchable", true},
    {"the_hosts_own_folder_a_link_that_loops",
        [](registered_home &h) {
	        host_in_home(h);
	        fs::remove_all(h / ".local/lib/ravlo");
	        fs::create_symlink(h / ".local/lib/ravlo", h / ".local/lib/ravlo");
        },
        "host-link-loop"},
    {"the_hosts_own_folder_a_link_to_nothing",
        [](registered_home &h) {
	        host_in_home(h);
	        fs::remove_all(h / ".local/lib/ravlo");
	        fs::create_symlink(h / "dotfiles/ravlo-lib", h / ".local/lib/ravlo");
        },
        "host-folder-dangling-link"},
    {"another_programs_manifest_at_our_path",
        [](registered_home &h) {
	        // Here name, host path and origins are all foreign, and the file must be reported as
	        // another program's, not merely as one with a wrong name.
	        write_text(h.chromium_manifest(),
	            R"({"name": "com.example.other", "description": "Another program", "path": "/usr/bin/other",)"
	            R"( "type": "stdio", "allowed_origins": ["chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]})");
        },
        "manifest-of-another-program"},
    {"another_programs_manifest_under_our_name",
        [](registered_home &h) {
	        // The name stays ours and only the description and the origins change, so the name
	        // alone must not make a manifest count as ours. The next row is the reverse: only the
	        // name changes, and the code is the one for a wrong name.
	        h.edit_chromium([](json &m) {
		        m["description"] = "Another program";
		        m["allowed_origins"] = {"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"};
	        });
        },
        "manifest-of-another-program"},
    {"our_manifest_under_another_name",
        [](registered_home &h) { h.edit_chromium([](json &m) { m["name"] = "com.ravlo.other"; }); },
        "manifest-wrong-name"},
    {"the_presence_folders_parent_missing",
        [](registered_home &h) { fs::remove_all(h / "Library/Application Support"); }, "presence-parent-missing",
        false, "presence"},
    {"a_file_where_the_presence_folders_parent_should_be",
        [](registered_home &h) {
	        // The file replaces Library itself, one level above the missing parent, so the lookup
	        // fails on the way down and not at the last step.
	        fs::remove_all(h / "Library");
	        write_text(h / "Library", "a file of the user's");
        },
        "presence-parent-not-a-folder", false, "presence"},
    {"a_link_that_loops_where_the_presence_folders_parent_should_be",
        [](registered_home &h) {
	        // A link that loops shares its code with the file above, unlike in the chromium
	        // section, where loops have a code of their own.
	        fs::remove_all(h / "Library/Application Support");
	        fs::create_symlink(h / "Library/Application Support", h / "Library/Application Support");
        },
        "presence-parent-not-a-folder", false, "presence"},
};

class OneSituationOneCode : public testing::TestWithParam<situation> {};

TEST_P(OneSituationOneCode, TheSectionReportsItsCodeAlone)
{
	const auto &row = GetParam();
	registered_home home;
	row.stage(home);
	// Needed because host_in_home can fail fatally inside a stage without ending this test.
	if (HasFatalFailure())
		return;
	// Root passes over permission bits, so rows that rely on them run the doctor as the home's
	// owner; with root's rights the folder would look sound.
	auto r = home.bridge({"doctor", "--json"}, row.plain_user ? as_home_owner(home) : run_options{});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	// With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
	// next line fails with the output shown.
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_TRUE(doc.is_object()) << r.out << r.err;
	// The same code gathered two ways: from the failed checks of the section, and from the
	// top-level problems that name the section. Being sets, they let one code appear on several
	// checks but let no second code through.
	std::set<std::string> codes, problems;
	for (const auto &s : doc["sections"])
		if (s["key"] == row.section)
			for (const auto &c : s["checks"])
				if (c["problem"].is_object())   /* a failed check's, in either version of the document */
					codes.insert(c["problem"]["code"].get<std::string>());
	for (const auto &p : doc["problems"])
		for (const auto &s : p["sections"])
			if (s == row.section)
				problems.insert(p["code"].get<std::string>());
	EXPECT_EQ(codes, std::set<std::string>{row.code}) << r.out;
	EXPECT_EQ(problems, std::set<std::string>{row.code}) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, OneSituationOneCode, testing::ValuesIn(situations),
    [](const testing::TestParamInfo<situation> &s) { return std::string(s.param.name); });

} // namespace

/* A panel colours by ok: a check that never ran is never green, and the text says it was skipped. */
TEST(Doctor, ACheckThatDidNotRunIsNotOkAndSaysWhy)
{
	// Only the manifest is removed, so the later Chromium checks have nothing to examine and must
	// come out as blocked.
	registered_home home;
	fs::remove(home.chromium_manifest());
	auto doc = json::parse(home.bridge({"doctor", "--json"}).out, nullptr, false);
	ASSERT_TRUE(doc.is_object());
	// Counts the blocked checks, since the expectations inside the loop would pass unnoticed if
	// the report listed no such checks.
	int blocked = 0;
	for (const auto &s : doc["sections"]) {
		/* A section, too, is ok only when something in it was checked and all of it passed. */
		bool all_passed = !s["checks"].empty();
		for (const auto &c : s["checks"])
			all_passed = all_passed && c["state"] == "passed";
		// An empty section starts from false above, so having nothing to check never counts as ok.
		EXPECT_EQ(s["ok"].get<bool>(), all_passed) << s.dump(2);
		if (s["key"] == "companion") {
			EXPECT_FALSE(s["ok"].get<bool>()) << "the companion never wrote: " << s.dump(2);
		}
		for (const auto &c : s["checks"]) {
			EXPECT_EQ(c["ok"].get<bool>(), c["state"] == "passed") << c.dump();
			/* The policy comes first, as Chromium asks it before it looks for a manifest. */
			if (s["key"] == "chromium" && c["id"] != "manifest-present" && c["id"] != "policy") {
				// A blocked check carries no problem of its own; the one to mend belongs to the
				// earlier check that failed.
				EXPECT_EQ(c["state"], "blocked-by-earlier-failure") << c.dump();
				EXPECT_TRUE(c["problem"].is_null()) << c.dump();
				blocked++;
			}
			if (s["key"] == "companion") {
				EXPECT_EQ(c["state"], "not-reached") << c.dump();
			}
		}
	}
	EXPECT_GE(blocked, 8) << doc.dump(2);

	auto text = home.bridge({"doctor"}).out;
	// Cuts the text report just before the Firefox heading, so that the passes there do not count
	// below.
	auto chromium = text.substr(0, text.find("\nFirefox "));
	EXPECT_NE(chromium.find("  [skip] host answers \"ping\""), std::string::npos) << text;
	EXPECT_EQ(chromium.find("[ok]"), chromium.find("[ok]   no administrator's policy turns the host away")) << text;
	// Searches again from one past the first [ok], so the policy line has to be the only pass in
	// this part.
	EXPECT_EQ(chromium.find("[ok]", chromium.find("[ok]") + 1), std::string::npos) << text;
}

/* One install that adds both ids mends both manifests: one problem, naming both. */
TEST(Doctor, ProblemsAreKeyedByCodeAndFix)
{
	registered_home home;
	// Neither id is in the registered manifests, so both browsers' sections fail for the same
	// reason and share one repair.
	auto r = home.bridge({"doctor", "--json", "--extension-id", dev_id, "--firefox-extension-id", "dev@example.org"});
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_TRUE(doc.is_object()) << r.out;
	std::set<std::pair<std::string, std::string>> keys;
	json ids;
	for (const auto &p : doc["problems"]) {
		// emplace reports false when the pair is already present, which means the doctor listed
		// the same code with the same fix twice instead of merging them.
		EXPECT_TRUE(keys.emplace(p["code"], p["fix_shell"].dump()).second) << "twice: " << p.dump(2);
		if (p["code"] == "id-not-allowed")
			ids = p;
	}
	// ids stays null until a matching problem is found, so this also catches a report without one.
	ASSERT_TRUE(ids.is_object()) << doc.dump(2);
	// Two plain strings in braces make a JSON array, not an object, and arrays compare in order:
	// chromium first.
	EXPECT_EQ(ids["sections"], json({"chromium", "firefox"})) << ids.dump(2);
	// The merged problem keeps one message for each of the two manifests, so neither is lost.
	EXPECT_EQ(ids["all_says"].size(), 2u) << ids.dump(2);
}

/*
 * A sudo run that made the host's folder a link, to a folder of the
 * user's: updates write through the link into the user's folder, so the
 * link's owner stops nothing and is no problem, as the user or as root.
 */
TEST(Doctor, ALinkRootMadeToAFolderOfTheUsersIsNoOwnerProblem)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can make a link another user's home holds";
	registered_home home;
	ASSERT_NO_FATAL_FAILURE(host_in_home(home));
	home.mkdir("dotfiles");
	// The real folder moves into the user's dotfiles and the link takes its old place, so the
	// registered path still leads to the same host.
	fs::rename(home / ".local/lib/ravlo", home / "dotfiles/ravlo-lib");
	fs::create_symlink(home / "dotfiles/ravlo-lib", home / ".local/lib/ravlo");
	auto owner = as_home_owner(home);
	// lchown changes the link itself; chown would follow it and give root the user's folder, which
	// is a different situation. It comes last so that nothing before it can change the link's
	// owner again.
	ASSERT_EQ(::lchown((home / ".local/lib/ravlo").c_str(), 0, 0), 0);
	for (const auto &[who, env] : {std::pair<const char *, run_options>{"the owner", owner}, {"root", run_options{}}}) {
		// Starts at a value no good run gives, so a status that was never filled in fails the
		// test.
		int status = -1;
		auto doc = doctor_json(home, {}, env, &status);
		EXPECT_EQ(status, 0) << who << "\n" << doc.dump(2);
		// Asks for the owner check by name, because exit status 0 would also result if that check
		// were missing from the report.
		EXPECT_EQ(doctor_check(doc, "chromium", "owner")["state"], "passed") << who << "\n" << doc.dump(2);
	}
}
