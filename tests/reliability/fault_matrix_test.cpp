/*
 * The host under faults of the machine and of its peer: calls that fail,
 * support folders that are not folders, a browser that hangs up, hundreds
 * of writers at once, a launcher that never ends. For each, the reply and
 * status are the ones promised, the previous record survives and nothing
 * temporary is left behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process.h"
#include "presence_home.h"

using namespace ravlo_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string recording_host = RAVLO_RECORDING_HOST_PATH;
#if defined(__linux__) && !defined(RAVLO_FAULT_SHIM_PATH)
#error "the fault shim is built on Linux; its test must not skip there"
#endif
#ifdef RAVLO_FAULT_SHIM_PATH
const std::string dynamic_host = RAVLO_DYNAMIC_HOST_PATH;
const std::string fault_shim = RAVLO_FAULT_SHIM_PATH;
#endif

constexpr char default_id[] = "kpbmeghcnjdaflioehmpcgkbdnjaflic";
constexpr char reply_presence_ok[] = R"({"ok":true,"presence_recorded":true,"bridge":")" RAVLO_VERSION R"("})";
constexpr char reply_presence_failed[] = R"({"ok":false,"error":"presence_write_failed"})";
constexpr char reply_launched[] = R"({"ok":true,"launched":true})";

run_result
run_presence(const std::string &host, const presence_home &h, const std::string &message,
    run_options o = {})
{
	o.env["HOME"] = h.home;
	o.chunks = {frame(message)};
	return run_program(host, o);
}

/* One call fails for one of the two files; the other file is replaced all the same. */
TEST(FaultMatrix, FailingSyncOrRenameKeepsThatFilesPreviousRecord)
{
#ifndef RAVLO_FAULT_SHIM_PATH
	GTEST_SKIP() << "the fault shim is preloaded with LD_PRELOAD and finds a descriptor's path "
	                "in /proc, so it is built for Linux only";
#else
	struct {
		const char *name;
		const char *variable;
		const char *failing;  /* path text the shim matches */
		bool generic_fails;   /* else the family file fails */
	} cases[] = {
	    {"fsync of the generic file", "RAVLO_FAIL_FSYNC", "companion-presence.json", true},
	    {"fsync of the family file", "RAVLO_FAIL_FSYNC", "companion-presence-chromium.json", false},
	    {"rename onto the generic file", "RAVLO_FAIL_RENAME", "companion-presence.json", true},
	    {"rename onto the family file", "RAVLO_FAIL_RENAME", "companion-presence-chromium.json", false},
	};
	const std::string before = R"({"action":"presence","browser_family":"chromium","n":"before"})";
	const std::string after = R"({"action":"presence","browser_family":"chromium","n":"after"})";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		presence_home h;
		ASSERT_EQ(run_presence(dynamic_host, h, before).status, 0);
		const std::string generic_before = read_file(h.generic());
		const std::string family_before = read_file(h.family("chromium"));

		run_options o;
		o.env["LD_PRELOAD"] = fault_shim;
		o.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
		o.env[c.variable] = c.failing;
		auto r = run_presence(dynamic_host, h, after, o);
		EXPECT_EQ(r.status, 8);
		EXPECT_EQ(r.out, frame(reply_presence_failed));
		EXPECT_EQ(r.err, "");

		const std::string failed = c.generic_fails ? h.generic() : h.family("chromium");
		const std::string replaced = c.generic_fails ? h.family("chromium") : h.generic();
		EXPECT_EQ(read_file(failed), c.generic_fails ? generic_before : family_before);
		EXPECT_EQ(record_after_time(read_file(replaced)), record_tail(default_id, after));
		EXPECT_EQ(temporary_files(h.support), std::vector<std::string>{});
	}
#endif
}

/* Support folders that exist but are no folder: the host fails, and touches nothing. */
TEST(FaultMatrix, SupportFolderThatIsNotAFolder)
{
	struct {
		const char *name;
		void (*make)(const std::string &support);
	} cases[] = {
	    {"a regular file",
	        [](const std::string &s) { std::FILE *f = std::fopen(s.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }},
	    {"a dangling symlink", [](const std::string &s) { fs::create_symlink(s + ".missing", s); }},
	    {"a symlink loop",
	        [](const std::string &s) {
		        fs::create_symlink(s + ".b", s);
		        fs::create_symlink(s, s + ".b");
	        }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		presence_home h;
		c.make(h.support);
		const auto listing = list_dir(h.home + "/Library/Application Support");
		auto r = run_presence(recording_host, h,
		    R"({"action":"presence","browser_family":"firefox"})");
		EXPECT_EQ(r.status, 8);
		EXPECT_EQ(r.out, frame(reply_presence_failed));
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(list_dir(h.home + "/Library/Application Support"), listing);
		EXPECT_FALSE(fs::exists(h.support + ".missing"));
		if (fs::is_regular_file(fs::symlink_status(h.support))) {
			EXPECT_EQ(read_file(h.support), "keep");
		}
	}
}

/*
 * The browser hangs up before the reply. The host changes no signal
 * dispositions: with SIGPIPE at its default the write ends the process,
 * with SIGPIPE ignored the host exits with its outcome's status. Either
 * way the presence record, written before the reply, is in place.
 */
TEST(FaultMatrix, BrowserClosesItsEndBeforeTheReply)
{
	struct {
		const char *name;
		bool ignored;
	} cases[] = {
	    {"SIGPIPE default", false},
	    {"SIGPIPE ignored", true},
	};
	const std::string message = R"({"action":"presence","browser_family":"edge"})";
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		presence_home h;
		int in[2], out[2];
		ASSERT_EQ(pipe(in), 0);
		ASSERT_EQ(pipe(out), 0);
		std::string input = frame(message);
		ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
		close(in[1]);
		close(out[0]); /* nobody will read the reply */
		std::string home_env = "HOME=" + h.home;
		pid_t pid = fork();
		ASSERT_GE(pid, 0);
		if (pid == 0) {
			signal(SIGPIPE, c.ignored ? SIG_IGN : SIG_DFL);
			dup2(in[0], 0);
			dup2(out[1], 1);
			char *argv[] = {const_cast<char *>(recording_host.c_str()), nullptr};
			char *envp[] = {home_env.data(), nullptr};
			execve(recording_host.c_str(), argv, envp);
			_exit(127);
		}
		close(in[0]);
		close(out[1]);
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid);
		if (c.ignored) {
			ASSERT_TRUE(WIFEXITED(status));
			EXPECT_EQ(WEXITSTATUS(status), 0);
		} else {
			ASSERT_TRUE(WIFSIGNALED(status));
			EXPECT_EQ(WTERMSIG(status), SIGPIPE);
		}
		EXPECT_EQ(record_after_time(read_file(h.generic())), record_tail(default_id, message));
		EXPECT_EQ(record_after_time(read_file(h.family("edge"))), record_tail(default_id, message));
		EXPECT_EQ(temporary_files(h.support), std::vector<std::string>{});
	}
}

/* Hundreds of hosts replace the same two records at once. */
TEST(FaultMatrix, HundredsOfConcurrentPresenceWriters)
{
	presence_home h;
	constexpr int writers = 300;
	std::vector<std::string> messages;
	for (int i = 0; i < writers; i++)
		messages.push_back(R"({"action":"presence","browser_family":"firefox","writer":)" +
		                   std::to_string(i) + R"(,"pad":")" +
		                   std::string(static_cast<size_t>(i) * 31, 'w') + "\"}");
	auto race = race_presence_writers(recording_host, h, messages, default_id,
	    {h.generic(), h.family("firefox")}, 30);

	int failures = 0;
	for (const auto &r : race.results)
		if (r.status != 0 || r.out != frame(reply_presence_ok))
			failures++;
	EXPECT_EQ(failures, 0);
	EXPECT_EQ(race.bad_reads, std::vector<std::string>{});
	EXPECT_GT(race.whole_reads, 0);
	EXPECT_EQ(list_dir(h.support),
	    (std::vector<std::string>{"companion-presence-firefox.json", generic_presence_name}));
}

/* A launcher that never ends must not hold the host: it replies and exits. */
TEST(FaultMatrix, LauncherThatNeverExits)
{
	for (const char *action : {"open", "download_best"}) {
		SCOPED_TRACE(action);
		temp_dir tmp;
		run_options o;
		o.chunks = {frame(std::string(R"({"action":")") + action + R"("})")};
		o.env["RAVLO_LAUNCH_SLEEP"] = "100000";
		o.env["RAVLO_LAUNCH_RECORD"] = tmp.path() + "/argv";
		o.stop_after_frame = true; /* the launcher keeps our pipe open */
		/* A group of its own, so the launcher left behind can be ended. */
		o.in_child = [] { setpgid(0, 0); };
		auto r = run_program(recording_host, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, frame(reply_launched));
		/* The host is gone; its launcher still runs in the host's group. */
		EXPECT_EQ(kill(-r.pid, 0), 0) << "the launcher should still be running";
		EXPECT_FALSE(file_exists(tmp.path() + "/argv"));
		kill(-r.pid, SIGKILL);
	}
}

} // namespace
