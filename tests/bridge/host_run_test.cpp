/*
 * How the doctor and send run a host and the system's tools: within one
 * deadline, reading no more than a browser reads, judging the reply as a
 * browser judges it, ending everything the host started, and never
 * running a user's program with root's rights. Each row stages a host
 * (a shell script) and runs the built tool as a user would.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <pwd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* The header 0xFFFFFFF0 in native (little-endian) order, then 1 MiB chunks for ever. */
const std::string flood = "printf '\\360\\377\\377\\377'\nwhile :; do head -c 1048576 /dev/zero; done\n";
/* A whole frame of 1 MiB, the most a browser accepts, that is not the ping's reply. */
const std::string long_reply =
    "head -c 21 >/dev/null\nprintf '\\000\\000\\020\\000'\nhead -c 1048576 /dev/zero | tr '\\000' x\n";
/* Starts a child that leaves the host's process group and session, and waits until it has. */
const std::string escapee = "setsid sh -c 'echo $$ > \"$HOME/escapee.tmp\"; mv \"$HOME/escapee.tmp\" \"$HOME/escapee\"; "
                            "exec sleep 600' </dev/null >/dev/null 2>&1 &\n"
                            "while [ ! -s \"$HOME/escapee\" ]; do sleep 0.05; done\n";

/* A run must end well within this: a bound on hangs, not a measure of speed. */
constexpr std::chrono::seconds hang_bound{6};

// Fills the placeholders of a row, such as {host} or {ours}. Keys are taken in map order, and text
// put in for one key is searched again for the keys after it. A key must not be empty, or it would
// match at every position without end.
std::string
replaced(std::string text, const std::map<std::string, std::string> &words)
{
	// The search resumes after the inserted text, at + to.size(), so a value that contains its own
	// key is not replaced again and the loop ends.
	for (const auto &[from, to] : words)
		for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
			text.replace(at, from.size(), to);
	return text;
}

/* Gone, or a zombie waiting for its reaper: either way no longer running. */
bool
gone(pid_t pid)
{
	// Where there is no /proc, or the process has no entry left in it, the text is empty and the
	// answer comes from kill instead.
	std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
	// Signal 0 delivers nothing and only asks whether the pid can be signalled.
	if (stat.empty())
		return ::kill(pid, 0) != 0;
	// The state letter follows the command name in parentheses, as in "123 (sleep) Z 1". A zombie
	// still has its entry and still accepts signal 0, so only this letter tells it from a running
	// process.
	return stat.find(") Z ") != std::string::npos;
}

// For rows whose host the tool had to stop: reads the pid that the escapee script left in the
// home, then waits up to 50 times 10 ms for that process to go.
void
expect_gone_then_clean(const fake_home &home)
{
	std::string written = read_file(home / "escapee");
	ASSERT_FALSE(written.empty()) << "the host's child never started";
	// The shell wrote its own pid and then became the sleep by exec, so the number is the sleep's.
	// The file was moved into place whole, so it is never read half written; stoi stops at the
	// newline.
	pid_t pid = std::stoi(written);
	/* A moment for the kernel to finish what the tool began. */
	for (int i = 0; i < 50 && !gone(pid); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	// A failed expectation does not return, so the kill below still ends a survivor, which would
	// otherwise sleep on for up to 600 s after the test.
	EXPECT_TRUE(gone(pid)) << "the host's child " << pid << " that left its session outlived the run";
	if (!gone(pid))
		::kill(pid, SIGKILL);
}

// The counterpart for a host that exited by itself: what it started must still be there when the
// tool has returned. The test then ends the child, since nothing else here does.
void
expect_running_then_clean(const fake_home &home)
{
	std::string written = read_file(home / "escapee");
	ASSERT_FALSE(written.empty()) << "the host's child never started";
	pid_t pid = std::stoi(written);
	// No waiting is needed: the child sleeps for 600 s, so if it is missing now, something ended
	// it.
	EXPECT_FALSE(gone(pid)) << "the child " << pid << " of a host that ended by itself was killed";
	::kill(pid, SIGKILL);
}

// One row of the table below. Rows fill the fields by position and leave off trailing ones, so a
// new field belongs at the end, with a default.
struct host_case {
	// Also the test's name in gtest, so it must be unique and hold only letters, digits and
	// underscores.
	const char *name;                 /* the promise */
	std::string host;                 /* the host's script; {ours} is our host */
	// Empty in the send rows, which leaves both manifests as they were. It also names the section
	// of the doctor's report where the ping check is looked up.
	std::string family;               /* doctor: whose manifest names the host */
	std::vector<std::string> args;    /* {host} the script, {root} a staging tree */
	// The tool's exit status, not the host's: a host that answers and then exits with 3 gives 2
	// from send and 0 from the doctor.
	int status;
	// Empty skips the JSON parsing altogether, which the row for the text report needs, as it runs
	// the doctor without --json.
	std::string ping;                 /* doctor: "ok", or the ping check's problem code */
	// Each must occur somewhere in standard output or standard error. {root} is filled in here;
	// never_says is matched as it stands.
	std::vector<std::string> says;    /* in what it prints */
	std::vector<std::string> never_says = {};
	bool as_root_in_a_users_home = false;
	// Runs once the script and manifest are written and before the tool starts, for rows that need
	// more in place.
	std::function<void(const fake_home &, const std::string &root)> stage = {};
	std::function<void(const fake_home &, const run_result &)> after = {};
	std::function<void()> tool_in_child = {};   /* runs before the tool starts */
	bool linux_only = false;    /* what only Linux offers: a subreaper, capability sets */
};

// gtest prints a parameter through this operator; without it a failure would show the struct's raw
// bytes.
std::ostream &
operator<<(std::ostream &os, const host_case &c)
{
	return os << c.name;
}

class HostRun : public testing::TestWithParam<host_case> {};

// Writes the row's script, points the family's manifest at it, runs the tool once, then checks in
// turn the time, the status, the printed words, the ping check and whatever the row's after step
// looks at.
TEST_P(HostRun, Promise)
{
	const auto &c = GetParam();
	if (c.as_root_in_a_users_home && ::geteuid() != 0)
		GTEST_SKIP() << "needs root, to run as root in another user's home";
#if !defined(__linux__)
	if (c.linux_only)
		GTEST_SKIP() << "holds on Linux only (see host_process.h)";
#endif
	registered_home home;
	temp_dir root;
	const std::string script = write_script(home / "bin/host", replaced(c.host, {{"{ours}", recording_host_path}}));
	if (c.family == "chromium")
		home.edit_chromium([&](json &m) { m["path"] = script; });
	else if (c.family == "firefox")
		write_text(home.firefox_manifest(), [&] {
			// The lambda runs before write_text is entered, so the manifest has been read in full
			// by the time it is overwritten.
			auto m = read_json(home.firefox_manifest());
			m["path"] = script;
			return m.dump(2);
		}());
	if (c.stage)
		c.stage(home, root.path());
	if (c.as_root_in_a_users_home)
		(void)as_home_owner(home);
	// The script's path and the staging tree exist only once the test runs, so the table holds
	// placeholders that are filled here.
	std::vector<std::string> args;
	for (const auto &a : c.args)
		args.push_back(replaced(a, {{"{host}", script}, {"{root}", root.path()}}));

	run_options o;
	o.in_child = c.tool_in_child;
	// A steady clock, so that a change of the system's time cannot alter the measured span.
	auto began = std::chrono::steady_clock::now();
	auto r = home.bridge(args, o);
	auto took = std::chrono::steady_clock::now() - began;
	EXPECT_LT(took, hang_bound) << "the run did not end";
	EXPECT_EQ(r.status, c.status) << r.out.substr(0, 4000) << r.err;
	const std::string printed = r.out + r.err;
	for (const auto &said : c.says) {
		auto s = replaced(said, {{"{root}", root.path()}});
		EXPECT_NE(printed.find(s), std::string::npos) << "missing: " << s << "\n" << printed.substr(0, 4000);
	}
	for (const auto &s : c.never_says)
		EXPECT_EQ(printed.find(s), std::string::npos) << "present: " << s << "\n" << printed.substr(0, 4000);
	if (!c.ping.empty()) {
		// With exceptions turned off, bad JSON gives a discarded value, and the assertion below
		// can show what was printed.
		auto doc = json::parse(r.out, nullptr, false);
		ASSERT_FALSE(doc.is_discarded()) << r.out.substr(0, 4000) << r.err;
		auto ping = doctor_check(doc, c.family, "host-ping");
		ASSERT_TRUE(ping.is_object()) << doc.dump(2).substr(0, 4000);
		if (c.ping == "ok")
			EXPECT_TRUE(ping["ok"].get<bool>()) << ping.dump(2);
		else
			EXPECT_EQ(ping["problem"]["code"], c.ping) << ping.dump(2).substr(0, 4000);
	}
	if (c.after)
		c.after(home, r);
}

const std::vector<std::string> doctor_chromium{"doctor", "--json", "--browser", "chromium", "--timeout", "2"};
const std::vector<std::string> doctor_firefox{"doctor", "--json", "--browser", "firefox", "--timeout", "2"};
// The message is 17 bytes long and its length header 4, which makes the 21 bytes that the shell
// hosts take in with head -c 21 before they write or exit.
const std::vector<std::string> send_ping{"send", R"({"action":"ping"})", "--host", "{host}", "--timeout", "2"};

/* What it printed stays short, whatever the host sent. */
void
printed_little(const fake_home &, const run_result &r)
{
	// The long replies are 1 MiB, sixteen times this limit, so a report that held one whole would
	// fail here.
	EXPECT_LT(r.out.size() + r.err.size(), 64u * 1024) << "the reply was copied whole";
}

void
ran_as_the_homes_owner(const fake_home &home, const run_result &)
{
	EXPECT_EQ(read_file(home / "ran-as"), std::to_string(nobody) + "\n") << "the host ran as another uid";
	// id -G prints the group ids on one line with spaces between them. The space put in front lets
	// a leading 0 match " 0 ", and the second search finds a 0 at the line's end; an id such as
	// 100 matches neither.
	std::string groups = read_file(home / "groups-of");
	EXPECT_EQ((" " + groups).find(" 0 "), std::string::npos) << "root's group kept: " << groups;
	EXPECT_EQ((" " + groups).find(" 0\n"), std::string::npos) << "root's group kept: " << groups;
}

/* Root, but unable to change its user or groups, as in a container that forbids it. */
void
without_setuid()
{
#if defined(__linux__)
	(void)::prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0);
	(void)::prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0);
#endif
}

void
never_ran(const fake_home &home, const run_result &)
{
	// Recording the uid is the script's first act, so a missing file means that the script never
	// got going.
	EXPECT_FALSE(file_exists(home / "ran-as")) << "the host ran as " << read_file(home / "ran-as");
}

// Leaves its uid and groups in the home, then becomes our host by exec, so the same run can also
// be judged by its reply.
const std::string records_who = "id -u > \"$HOME/ran-as\"\nid -G > \"$HOME/groups-of\"\nexec \"{ours}\" \"$@\"\n";

// The flood's header 0xFFFFFFF0 is 4294967280 in decimal, the number its rows look for. The long
// reply's header bytes 00 00 10 00, lowest first, make 0x00100000, or 1048576.
INSTANTIATE_TEST_SUITE_P(Hosts, HostRun,
    testing::Values(
        host_case{"FloodingHostIsStoppedAtItsHeaderInChromiumsWords", flood, "chromium", doctor_chromium, 1,
            "host-stray-output", {"Error when communicating with the native messaging host.", "4294967280 bytes"}},
        host_case{"FloodingHostIsStoppedAtItsHeaderInFirefoxsWords", flood, "firefox", doctor_firefox, 1,
            "host-stray-output",
            {"Native application tried to send a message of 4294967280 bytes, which exceeds the limit of 1048576 "
             "bytes."}},
        host_case{"FloodingHostIsStoppedAtItsHeaderBySend", flood, "", send_ping, 65, "",
            {"header announces 4294967280 bytes", "stopped at its header"}},
        host_case{"LongWrongReplyIsQuotedByItsFirstBytesInTheDoctor", long_reply, "chromium", doctor_chromium, 1,
            "host-reply-not-json", {"xxxx... (1048576 bytes in all)"}, {}, false, {}, printed_little},
        host_case{"LongReplyIsQuotedByItsFirstBytesInTheTextReport", long_reply, "chromium",
            {"doctor", "--browser", "chromium", "--timeout", "2"}, 1, "", {"xxxx... (1048576 bytes in all)"}, {},
            false, {}, printed_little},
        host_case{"LongReplyIsQuotedByItsFirstBytesBySend", long_reply, "", send_ping, 0, "",
            {"xxxx... (1048576 bytes in all)"}, {}, false, {}, printed_little},
        host_case{"HostThatAnswersThenLingersPasses", "\"{ours}\" \"$@\"\nsleep 5\n", "chromium", doctor_chromium, 0,
            "ok", {}, {"no reply"}},
        host_case{"HostThatAnswersThenLingersGivesItsReplyToSend", "\"{ours}\" \"$@\"\nsleep 5\n", "",
            {"send", R"({"action":"ping"})", "--host", "{host}", "--timeout", "3"}, 0, "",
            {std::string("reply:  ") + reply_ping + "\n", "it was stopped"}, {"no reply"}},
        host_case{"HostThatAnswersThenFailsPassesWithANote", "\"{ours}\" \"$@\"\nexit 3\n", "chromium",
            doctor_chromium, 0, "ok", {"then exited with status 3"}, {"out of memory"}},
        host_case{"StatusOfAProgramNotOursIsNotExplainedByOurTable", "\"{ours}\" \"$@\"\nexit 3\n", "", send_ping, 2,
            "", {std::string("reply:  ") + reply_ping + "\n", "status: 3\n"}, {"out of memory"}},
        host_case{"HostThatWritesNothingAndSucceedsGaveNoReply", "head -c 21 >/dev/null\nexit 0\n", "", send_ping,
            69, "", {"reply:  (none)"}},
        host_case{"HostThatWritesNothingAndFailsGaveNoReply", "head -c 21 >/dev/null\nexit 3\n", "", send_ping, 69,
            "", {"reply:  (none)"}},
        host_case{"SendUnderARootRunsTheStagedHost", "", "",
            {"send", R"({"action":"ping"})", "--system", "--root", "{root}", "--browser", "chromium"}, 0, "",
            {std::string("reply:  ") + reply_ping + "\n", "host:   {root}"}, {}, false,
            [](const fake_home &h, const std::string &root) {
	            ASSERT_NO_FATAL_FAILURE(stage_host(h, root));
	            // Send is given no --host in this row, so the install must come first, with the
	            // same root and browser; the printed host path must then begin with that root.
	            ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium"}).status, 0);
            }},
        host_case{"ChildThatLeftTheSessionEndsWithAHungHostInTheDoctor", escapee + "exec sleep 600\n", "chromium",
            doctor_chromium, 1, "host-hangs", {}, {}, false, {},
            [](const fake_home &h, const run_result &) { expect_gone_then_clean(h); }, {}, true},
        host_case{"ChildThatLeftTheSessionEndsWhenALingeringHostIsStopped",
            escapee + "\"{ours}\" \"$@\"\nexec sleep 600\n", "", send_ping, 0, "", {reply_ping}, {}, false, {},
            [](const fake_home &h, const run_result &) { expect_gone_then_clean(h); }, {}, true},
        /* As under a browser: our host's launcher must outlive the host to hand the URL on. */
        host_case{"WhatAHostThatEndedByItselfStartedKeepsRunning", escapee + "exec \"{ours}\" \"$@\"\n", "",
            send_ping, 0, "", {reply_ping}, {}, false, {},
            [](const fake_home &h, const run_result &) { expect_running_then_clean(h); }},
        host_case{"RootRunsAUsersHostAsTheHomesOwnerInTheDoctor", records_who, "chromium", doctor_chromium, 0, "ok",
            {}, {}, true, {}, ran_as_the_homes_owner},
        host_case{"RootRunsAUsersHostAsTheHomesOwnerInSend", records_who, "", send_ping, 0, "", {reply_ping}, {},
            true, {}, ran_as_the_homes_owner},
        host_case{"RootThatCannotBecomeTheHomesOwnerDoesNotRunTheHostInTheDoctor", records_who, "chromium",
            doctor_chromium, 1, "host-not-run-as-owner", {"could not run it as nobody"}, {}, true, {}, never_ran,
            without_setuid, true},
        host_case{"RootThatCannotBecomeTheHomesOwnerDoesNotRunTheHostInSend", records_who, "", send_ping, 69, "",
            {"the host was not run"}, {}, true, {}, never_ran, without_setuid, true}),
    [](const testing::TestParamInfo<host_case> &i) { return std::string(i.param.name); });

/*
 * Whole runs that the machine could make endless: each must end within
 * --timeout (2 s here) and a moment, and still print its whole report.
 */
struct whole_run_case {
	const char *name;
	// Sets up the home, may set environment variables for the run, and returns the options to add
	// after the common ones.
	std::function<std::vector<std::string>(const fake_home &, run_options &)> stage;   /* the doctor's options */
	std::string section, check, says;   /* a check, and what it says */
	bool passes = false;                /* that check: whether it passes */
};

std::ostream &
operator<<(std::ostream &os, const whole_run_case &c)
{
	return os << c.name;
}

// Fifteen folders, one for each manifest that hang_every_host_but counts; a change to this list
// must change that number and the rows' names.
const std::vector<std::string> linux_profiles{".config/google-chrome", ".config/google-chrome-beta",
    ".config/google-chrome-unstable", ".config/google-chrome-canary", ".config/chromium", ".config/microsoft-edge",
    ".config/microsoft-edge-beta", ".config/microsoft-edge-dev", ".config/BraveSoftware/Brave-Browser",
    ".config/vivaldi", ".config/vivaldi-snapshot", ".config/opera", ".mozilla", ".librewolf",
    ".local/share/torbrowser/tbb/x86_64/tor-browser_en-US/Browser/TorBrowser/Data/Browser"};

class WholeRun : public testing::TestWithParam<whole_run_case> {};

TEST_P(WholeRun, EndsWithinItsTimeout)
{
	const auto &c = GetParam();
	fake_home home;
	run_options env;
	auto args = c.stage(home, env);
	// Put in front because the subcommand has to be the first word; the row's own options follow.
	args.insert(args.begin(), {"doctor", "--json", "--timeout", "2"});
	auto began = std::chrono::steady_clock::now();
	auto r = home.bridge(args, env);
	auto took = std::chrono::steady_clock::now() - began;
	// Waiting 2 s for each of fifteen hosts in turn would take 30 s, so this bound holds only if
	// the hosts share one deadline.
	EXPECT_LT(took, hang_bound) << "the whole run did not end in time";
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
	auto cut = doctor_check(doc, c.section, c.check);
	ASSERT_TRUE(cut.is_object()) << doc.dump(2);
	EXPECT_NE(cut["message"].get<std::string>().find(c.says), std::string::npos) << cut.dump(2);
	EXPECT_EQ(cut["ok"].get<bool>(), c.passes) << cut.dump(2);
}

/* Each manifest below the home names a host of its own that never answers, but the one at keep. */
void
hang_every_host_but(const fake_home &h, const std::string &keep)
{
	// The folders come before the install, which is then expected to write a manifest for every
	// one of them.
	for (const auto &p : linux_profiles)
		h.mkdir(p);
	EXPECT_EQ(h.bridge({"install", "--host", recording_host_path}).status, 0);
	int n = 0;
	for (const auto &e : fs::recursive_directory_iterator(h.path()))
		if (e.path().filename() == manifest_name) {
			// Counted before the kept manifest is passed over, so the total is 15 whether or not
			// one is kept.
			n++;
			if (e.path() == keep)
				continue;
			auto m = read_json(e.path());
			// The number is added to the file name, giving bin/hung-1, bin/hung-2 and so on. By
			// exec the sleep takes the script's place, leaving no shell waiting above it.
			m["path"] = write_script(h / "bin/hung-" + std::to_string(n), "exec sleep 600\n");
			write_text(e.path(), m.dump(2));
		}
	EXPECT_EQ(n, 15) << "a browser's manifest was not written";
}

// Names the per-user folder of managed preferences. An account without a passwd entry, as can
// happen in a container, is named by its uid in digits.
std::string
user_name()
{
	const passwd *pw = ::getpwuid(::getuid());
	return pw != nullptr ? pw->pw_name : std::to_string(::getuid());
}

INSTANTIATE_TEST_SUITE_P(Doctor, WholeRun,
    testing::Values(
        whole_run_case{"FifteenBrowsersWhoseHostsNeverAnswer",
            [](const fake_home &h, run_options &) {
	            // An empty path equals no manifest's, so all fifteen hosts hang.
	            hang_every_host_but(h, "");
	            return std::vector<std::string>{};
            },
            "opera", "host-ping", "no reply within 2 s"},
        whole_run_case{"AHostThatAnswersAmongFourteenThatNeverDoPasses",
            [](const fake_home &h, run_options &) {
	            // Firefox keeps the working host, and its check must pass although the other
	            // fourteen never answer.
	            hang_every_host_but(h, h.firefox_manifest());
	            return std::vector<std::string>{};
            },
            "firefox", "host-ping", "host answers", true},
        whole_run_case{"PlutilAndPluginkitThatNeverAnswer",
            [](const fake_home &h, run_options &env) {
	            for (const auto &p : {app_support + "Google/Chrome", app_support + "Microsoft Edge"})
		            h.mkdir(p);
	            EXPECT_EQ(h.bridge({"install", "--layout", "macos", "--host", recording_host_path}).status, 0);
	            // Two browsers with a machine-wide and a per-user file each make four files. At 2
	            // s apiece, reading them through a hung plutil would take 8 s, past the bound of
	            // 6.
	            for (const auto &d : {"com.google.Chrome", "com.microsoft.Edge"}) {
		            write_text(h / "policy-root/Library/Managed Preferences/" + d + ".plist", "{}");
		            write_text(h / "policy-root/Library/Managed Preferences/" + user_name() + "/" + d + ".plist", "{}");
	            }
	            env.env["RAVLO_POLICY_ROOT"] = h / "policy-root";
	            env.env["RAVLO_PLUTIL"] = write_script(h / "bin/plutil", "exec sleep 600\n");
	            env.env["RAVLO_PLUGINKIT"] = write_script(h / "bin/pluginkit", "exec sleep 600\n");
	            return std::vector<std::string>{"--layout", "macos"};
            },
            "safari", "safari-pluginkit", "did not answer in time"},
        whole_run_case{"PluginkitThatPrintsForeverIsReadNoFurtherThanABound",
            [](const fake_home &h, run_options &env) {
	            h.mkdir("Library/Application Support/Google/Chrome");
	            // Here the tool is never silent, so what must stop it is a limit on size: 1048580
	            // is 1048576 plus 4, as long as the largest accepted frame with its header.
	            env.env["RAVLO_PLUGINKIT"] = write_script(h / "bin/pluginkit", "exec yes\n");
	            return std::vector<std::string>{"--layout", "macos"};
            },
            "safari", "safari-pluginkit", "printed more than the 1048580 bytes read from it"}),
    [](const testing::TestParamInfo<whole_run_case> &i) { return std::string(i.param.name); });

} // namespace
