/* send: frames a message, runs the host, reports its reply and status. */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "bridge_tool.h"

using namespace ravlo_test;
namespace fs = std::filesystem;

namespace {

/* The printed reply and status lines of one send. */
struct sent {
	std::string reply;
	std::string status;
};

// Reads the output line by line and keeps the last match of each kind. A line that never appears
// leaves its field empty, so the caller's comparison fails.
sent
parse(const std::string &out)
{
	sent s;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		// Both prefixes are padded to eight characters, which is why the same substr(8) fits each.
		if (line.rfind("reply:  ", 0) == 0)
			s.reply = line.substr(8);
		if (line.rfind("status: ", 0) == 0)
			s.status = line.substr(8);
	}
	return s;
}

// Builds a valid ping of exactly `total` bytes. The head takes 24 and the tail 2, so 262144 needs
// 262118 letters of padding. A total under 26 would wrap the unsigned subtraction.
std::string
padded_ping(size_t total)
{
	const std::string head = R"({"action":"ping","pad":")";
	const std::string tail = R"("})";
	return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

} // namespace

TEST(Send, ReportsTheRegisteredHostsReplyAndStatus)
{
	fake_home home({".config/chromium", "Library/Application Support"});
	// Fatal on failure, since the cases below name no host and rely on this registration.
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);

	struct {
		const char *name;
		std::string message; /* "-" sends `input` through standard input */
		std::string input;
		std::string reply;
		std::string status;
		// Separate from the host's own status: a host status of 5 still makes the tool exit with
		// 2.
		int exit_status;
	} cases[] = {
	    {"ping", R"({"action":"ping"})", "", reply_ping, "0 (success)", 0},
	    {"unknown action", R"({"action":"dance"})", "", R"({"ok":false,"error":"unsupported_action"})",
	        "5 (no recognised action)", 2},
	    {"largest message, whole", "-", padded_ping(262144), reply_ping, "0 (success)", 0},
	    {"one byte over", "-", padded_ping(262145), R"({"ok":false,"error":"message_too_large"})",
	        "2 (message empty or larger than 256 KiB)", 2},
	    {"presence", R"({"action":"presence","browser_family":"chromium"})", "",
	        R"({"ok":true,"presence_recorded":true,"bridge":")" RAVLO_VERSION R"("})", "0 (success)", 0},
	    {"open, to the recording launcher", R"({"action":"open","url":"https://example.org/"})", "",
	        R"({"ok":true,"launched":true})", "0 (success)", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		run_options opts;
		if (c.message == "-")
			opts.chunks = {c.input};
		opts.env["RAVLO_LAUNCH_RECORD"] = std::nullopt;
		auto r = home.bridge({"send", c.message}, opts);
		EXPECT_EQ(r.status, c.exit_status) << r.out << r.err;
		auto s = parse(r.out);
		EXPECT_EQ(s.reply, c.reply) << r.out;
		EXPECT_EQ(s.status, c.status) << r.out;
		EXPECT_NE(r.out.find("host:   " + recording_host_path), std::string::npos) << r.out;
	}
	// Left behind by the presence case, as all the cases share one home.
	auto presence = read_json(home / "Library/Application Support/Ravlo/companion-presence-chromium.json");
	EXPECT_EQ(presence["message"], (nlohmann::json{{"action", "presence"}, {"browser_family", "chromium"}}));
}

TEST(Send, WithoutAHostItSaysWhatToDo)
{
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *says;
	} cases[] = {
	    {"nothing registered", {"send", R"({"action":"ping"})"}, "ravlo-bridge install"},
	    {"host not there", {"send", R"({"action":"ping"})", "--host", "/nonexistent/host"}, "cannot start the host"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new home for each case, so nothing is registered in it.
		fake_home home({".config/chromium"});
		auto r = home.bridge(c.args);
		EXPECT_EQ(r.status, 69);
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
	}
}

TEST(Send, AHostThatNeverAnswersIsStoppedWithAllItStarted)
{
	fake_home home;
	// The script records the pid of its background child, then waits, so the host stays alive and
	// silent until the one-second timeout.
	const std::string host = write_script(home / "host", "sleep 600 &\necho $! > \"$HOME/sleeper\"\nwait\n");
	auto r = home.bridge({"send", R"({"action":"ping"})", "--host", host, "--timeout", "1"});
	EXPECT_EQ(r.status, 69) << r.out;
	EXPECT_NE(r.out.find("no reply within 1 s"), std::string::npos) << r.out;

	const std::string sleeper = read_file(home / "sleeper");
	// std::stoi would throw on empty text.
	ASSERT_FALSE(sleeper.empty());
	const pid_t pid = std::stoi(sleeper);
	/* Killed, not merely abandoned: gone, or a zombie waiting for its reaper. */
	auto gone = [&] {
		// Without /proc, signal 0 only asks whether the pid exists. Where /proc is there it is
		// preferred, because a zombie still answers that signal.
		if (!file_exists("/proc/self/stat"))
			return kill(pid, 0) != 0;
		std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
		// The state letter follows the parenthesised command name, so a zombie reads as ") Z ".
		return stat.empty() || stat.find(") Z ") != std::string::npos;
	};
	// Polls for about two seconds at most, as the child may take a moment to disappear.
	for (int i = 0; i < 200 && !gone(); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(gone()) << "the host's child " << pid << " outlived the send";
	// Keeps a failed test from leaving the ten-minute sleep running.
	if (!gone())
		kill(pid, SIGKILL);
}
