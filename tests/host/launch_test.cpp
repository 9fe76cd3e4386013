/*
 * The hand-off of "open" and "download_best": the exact command the host
 * starts, the URL that carries the message, and the replies. The launcher
 * is always a test build's: a recorder of its argument vector, or a path
 * that does not exist. The machine's own launcher is never started.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <grp.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base64url.h"
#include "host_path.h"

using namespace ravlo_test;
using namespace std::string_literals;

namespace {

/* The host built with a launcher path that does not exist. */
const std::string no_launcher_host_path = RAVLO_NO_LAUNCHER_HOST_PATH;

constexpr char reply_launch_failed[] = R"({"ok":false,"error":"launch_failed"})";
constexpr char url_prefix[] = "ravlo://browser?payload=";


std::vector<std::string>
split_nul(const std::string &record)
{
	std::vector<std::string> parts;
	size_t start = 0;
	for (size_t i = 0; i < record.size(); i++)
		if (record[i] == '\0') {
			parts.push_back(record.substr(start, i - start));
			start = i + 1;
		}
	if (start != record.size())
		parts.push_back(record.substr(start) + "<no terminating NUL>");
	return parts;
}

/* Waits (generously) for a file that a process the host started will write. */
bool
wait_for_file(const std::string &path, std::chrono::seconds limit)
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (!file_exists(path)) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

struct launch_result {
	run_result run;
	std::vector<std::string> argv; /* empty when nothing was recorded */
};

/* Runs the recording host on one message and collects what its launcher got. */
launch_result
run_recorded(const std::string &message)
{
	temp_dir dir;
	const std::string record = dir.path() + "/argv";
	run_options o;
	o.chunks = {frame(message)};
	o.env["RAVLO_LAUNCH_RECORD"] = record;
	o.env["RAVLO_LAUNCH_SLEEP"] = std::nullopt;
	launch_result lr;
	lr.run = run_program(recording_host_path, o);
	if (wait_for_file(record, std::chrono::seconds(30)))
		lr.argv = split_nul(read_file(record));
	return lr;
}

std::vector<std::string>
expected_argv(const std::string &payload)
{
	return {"open", "-g", "-b", "com.ravlo.Ravlo", url_prefix + payload};
}

/* Checks that a URL carries exactly these bytes in canonical unpadded base64url. */
void
expect_url_carries(const std::string &url, const std::string &bytes)
{
	const std::string prefix = url_prefix;
	ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url.substr(0, 80);
	const std::string text = url.substr(prefix.size());
	size_t n = bytes.size();
	EXPECT_EQ(text.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1));
	EXPECT_EQ(text.find_first_of("=\r\n+/ "), std::string::npos);
	auto decoded = decode_base64url(text);
	ASSERT_TRUE(decoded.has_value()) << "not canonical base64url: " << text.substr(0, 80);
	EXPECT_EQ(printable(*decoded), printable(bytes));
}

TEST(Launch, CommandLineForOpenAndDownloadBest)
{
	struct {
		const char *name;
		std::string message;
	} cases[] = {
	    {"open", R"({"action":"open"})"},
	    {"download_best", R"({"action":"download_best"})"},
	    {"open with a request", R"({"action":"open","url":"https://example.com/v?id=1&t=2","tab":7})"},
	    {"download_best with a request",
	        R"({"action":"download_best","url":"https://example.com/v?id=1","quality":"best"})"},
	    {"keys before the action", R"({"url":"https://example.com/","action":"download_best"})"},
	    {"bytes after an embedded NUL", "{\"action\":\"open\"}\0tail\xfb\xff\x00\x01"s},
	    {"only NULs after the text", "{\"action\":\"download_best\"}\0\0\0"s},
	    {"UTF-8 and line breaks", "{\"action\":\"open\",\n\"t\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac\"}"},
	    {"not JSON after the action", R"({"action":"open",,,)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto lr = run_recorded(c.message);
		EXPECT_EQ(lr.run.status, 0);
		EXPECT_EQ(printable(lr.run.out), printable(frame(reply_launched)));
		EXPECT_EQ(lr.run.err, "");
		ASSERT_EQ(lr.argv.size(), 5u) << "launcher arguments not recorded as expected";
		EXPECT_EQ(lr.argv[0], "open");
		EXPECT_EQ(lr.argv[1], "-g");
		EXPECT_EQ(lr.argv[2], "-b");
		EXPECT_EQ(lr.argv[3], "com.ravlo.Ravlo");
		expect_url_carries(lr.argv[4], c.message);
	}
}

/*
 * Known texts for known bytes. The 18-byte prefix is a whole number of
 * groups, so what follows it shows the tail encodings on their own.
 */
TEST(Launch, EncodedPayloadVectors)
{
	struct {
		const char *name;
		std::string message;
		const char *payload;
	} cases[] = {
	    {"three trailing bytes", R"({"action":"open"} abc)", "eyJhY3Rpb24iOiJvcGVuIn0gYWJj"},
	    {"two trailing bytes", R"({"action":"open"} ab)", "eyJhY3Rpb24iOiJvcGVuIn0gYWI"},
	    {"one trailing byte", R"({"action":"open"} a)", "eyJhY3Rpb24iOiJvcGVuIn0gYQ"},
	    {"bytes FB FF use both URL-safe characters", "{\"action\":\"open\"} \xfb\xff",
	        "eyJhY3Rpb24iOiJvcGVuIn0g-_8"},
	    {"whole groups", R"({"action":"open"} )", "eyJhY3Rpb24iOiJvcGVuIn0g"},
	    {"after a NUL", "{\"action\":\"open\"}\0\xfb\xff\xbf"s, "eyJhY3Rpb24iOiJvcGVuIn0A-_-_"},
	    {"download_best with a URL", R"({"action":"download_best","url":"https://example.com/a?b=c"})",
	        "eyJhY3Rpb24iOiJkb3dubG9hZF9iZXN0IiwidXJsIjoiaHR0cHM6Ly9leGFtcGxlLmNvbS9hP2I9YyJ9"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto lr = run_recorded(c.message);
		EXPECT_EQ(lr.run.status, 0);
		EXPECT_EQ(printable(lr.run.out), printable(frame(reply_launched)));
		EXPECT_EQ(lr.argv, expected_argv(c.payload));
	}
}

/* Every byte value, every tail length, and a URL near the largest one Linux lets through. */
TEST(Launch, PayloadCarriesEveryFramedByte)
{
	std::string all_bytes;
	for (int b = 0; b < 256; b++)
		all_bytes.push_back(char(b));
	const std::string head = R"({"action":"download_best","p":")";
	struct {
		const char *name;
		std::string message;
	} cases[] = {
	    {"every byte value after a NUL", "{\"action\":\"open\"}\0"s + all_bytes},
	    {"every byte value backwards", "{\"action\":\"open\"}\0"s + std::string(all_bytes.rbegin(), all_bytes.rend())},
	    {"length a multiple of three", head + std::string(3 - head.size() % 3, 'x') + "\"}"},
	    {"length one past a multiple of three", head + std::string(4 - head.size() % 3, 'x') + "\"}"},
	    {"length two past a multiple of three", head + std::string(5 - head.size() % 3, 'x') + "\"}"},
	    /* URL of 24 + 130668 characters: still under Linux's 128 KiB per argument. */
	    {"98001 bytes", head + std::string(98001 - head.size() - 2, 'z') + "\"}"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto lr = run_recorded(c.message);
		EXPECT_EQ(lr.run.status, 0);
		EXPECT_EQ(printable(lr.run.out), printable(frame(reply_launched)));
		ASSERT_EQ(lr.argv.size(), 5u);
		expect_url_carries(lr.argv[4], c.message);
	}
}

/*
 * Linux refuses a single argument over 128 KiB, so the recorder cannot
 * start for the largest message (its URL is about 341 KiB); what the host
 * can see, and answers, does not change.
 */
TEST(Launch, LargestMessageIsHandedOff)
{
	for (const char *action : {"open", "download_best"}) {
		SCOPED_TRACE(action);
		std::string msg = R"({"action":")"s + action + R"(","pad":")";
		msg += std::string(262144 - msg.size() - 2, 'q') + "\"}";
		ASSERT_EQ(msg.size(), 262144u);
		run_options o;
		o.chunks = {frame(msg)};
		o.env["RAVLO_LAUNCH_RECORD"] = std::nullopt;
		auto r = run_program(recording_host_path, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(printable(r.out), printable(frame(reply_launched)));
		EXPECT_EQ(r.err, "");
	}
}

TEST(Launch, AbsentLauncherStillCountsAsLaunched)
{
	ASSERT_FALSE(file_exists(RAVLO_ABSENT_LAUNCHER)) << RAVLO_ABSENT_LAUNCHER;
	for (const char *action : {"open", "download_best"}) {
		SCOPED_TRACE(action);
		/* Read to the end of output: the child that could not start must write nothing. */
		run_options o;
		o.chunks = {frame(R"({"action":")"s + action + R"(","u":"x"})")};
		auto r = run_program(no_launcher_host_path, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(printable(r.out), printable(frame(reply_launched)));
		EXPECT_EQ(r.err, "");
	}
}

/*
 * The child cannot be created when the user is at its process limit. The
 * host runs as an unprivileged user whose limit is one process: itself.
 */
TEST(Launch, ChildNotCreatedIsLaunchFailed)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to run the host as another user with a process limit";
	constexpr uid_t nobody = 65534;
	temp_dir dir;
	const std::string record = dir.path() + "/argv";
	for (const char *action : {"open", "download_best"}) {
		SCOPED_TRACE(action);
		run_options o;
		o.chunks = {frame(R"({"action":")"s + action + "\"}")};
		o.env["RAVLO_LAUNCH_RECORD"] = record;
		/* A sanitized build's leak checker needs a thread at exit, which
		 * the same limit forbids; leaks are checked by other runs. */
		o.env["ASAN_OPTIONS"] = "detect_leaks=0";
		o.in_child = [] {
			struct rlimit one = {1, 1};
			if (setgroups(0, nullptr) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0 ||
			    setgid(nobody) != 0 || setuid(nobody) != 0)
				_exit(125);
		};
		auto r = run_program(recording_host_path, o);
		if (r.status == 125)
			GTEST_SKIP() << "could not switch to uid 65534 with RLIMIT_NPROC 1";
		if (r.status == 127 && r.out.empty())
			GTEST_SKIP() << "uid 65534 already runs other processes here, so the host "
			                "itself cannot start under a limit of one";
		EXPECT_EQ(r.status, 7);
		EXPECT_EQ(printable(r.out), printable(frame(reply_launch_failed)));
		EXPECT_EQ(r.err, "");
	}
	/* Give a launcher that should not exist time to show itself. */
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_FALSE(file_exists(record));
}

#ifdef __linux__
/* Children of ours (we are a subreaper) whose argument vector is exactly argv. */
std::vector<pid_t>
children_running(const std::vector<std::string> &argv)
{
	std::string want;
	for (const auto &a : argv)
		want += a + '\0';
	std::vector<pid_t> found;
	for (const auto &name : list_dir("/proc")) {
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string stat = read_file("/proc/" + name + "/stat");
		size_t close_paren = stat.rfind(')');
		if (close_paren == std::string::npos)
			continue;
		int ppid = 0;
		char state = 0;
		if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2)
			continue;
		if (ppid != getpid() || state == 'Z')
			continue;
		if (read_file("/proc/" + name + "/cmdline") == want)
			found.push_back(pid_t(std::stoi(name)));
	}
	return found;
}
#endif

/*
 * A launcher busy for half a minute must not hold the browser up: the host
 * answers and exits while the launcher still runs. This process becomes a
 * subreaper so the orphaned launcher is ours to find and end.
 */
TEST(Launch, HostDoesNotWaitForTheLauncher)
{
#ifndef __linux__
	GTEST_SKIP() << "adopting the orphaned launcher needs PR_SET_CHILD_SUBREAPER and finding it "
	                "needs /proc, both Linux only; FaultMatrix.LauncherThatNeverExits checks "
	                "the same through a process group";
#else
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno);
	temp_dir dir;
	const std::string record = dir.path() + "/argv";
	/* The folder's name makes this launcher's URL unique on the machine. */
	const std::string msg = R"({"action":"download_best","nonce":")" + dir.path() + "\"}";
	run_options o;
	o.chunks = {frame(msg)};
	o.env["RAVLO_LAUNCH_RECORD"] = record;
	o.env["RAVLO_LAUNCH_SLEEP"] = "30";
	/* The launcher inherits our pipe; stop at the reply instead of at its end. */
	o.stop_after_frame = true;
	auto r = run_program(recording_host_path, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(printable(r.out), printable(frame(reply_launched)));

	/* The host has been reaped; its launcher must still be at work. */
	std::string payload;
	{
		/* Only the unique URL is needed to find the launcher; build it independently. */
		static const char alphabet[] =
		    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
		unsigned acc = 0;
		int bits = 0;
		for (char c : msg) {
			acc = (acc << 8) | static_cast<unsigned char>(c);
			bits += 8;
			while (bits >= 6) {
				bits -= 6;
				payload.push_back(alphabet[(acc >> bits) & 63]);
			}
		}
		if (bits > 0)
			payload.push_back(alphabet[(acc << (6 - bits)) & 63]);
	}
	EXPECT_EQ(decode_base64url(payload), msg);
	std::vector<pid_t> launchers;
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (launchers.empty() && std::chrono::steady_clock::now() < end) {
		launchers = children_running(expected_argv(payload));
		if (launchers.empty())
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	EXPECT_EQ(launchers.size(), 1u) << "the launcher should still be running after the host exited";
	EXPECT_FALSE(file_exists(record)) << "the launcher finished before the host was done";

	for (pid_t pid : launchers) {
		kill(pid, SIGKILL);
		int st = 0;
		waitpid(pid, &st, 0);
	}
	prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
}

} // namespace
