/*
 * ravlo-bridge-monitor as the application's developers use it: started as
 * its own process, it must print exactly what the handler posted, one
 * decoded JSON line per notification, and stop cleanly when interrupted.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "safari_test_support.h"

extern char **environ;

using namespace ravlo_safari_test;

namespace {

const int timeout_ms = 20000;

long long now_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

/* The monitor with its standard output and error on pipes. */
class monitor_process {
public:
	monitor_process()
	{
		int out[2], err[2];
		if (pipe(out) != 0 || pipe(err) != 0)
			return;
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		posix_spawn_file_actions_adddup2(&actions, err[1], 2);
		posix_spawn_file_actions_addclose(&actions, out[0]);
		posix_spawn_file_actions_addclose(&actions, err[0]);
		char *argv[] = {const_cast<char *>(RAVLO_BRIDGE_MONITOR_PATH), NULL};
		if (posix_spawn(&pid_, RAVLO_BRIDGE_MONITOR_PATH, &actions, NULL, argv, environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
		close(out[1]);
		close(err[1]);
		out_ = out[0];
		err_ = err[0];
	}

	~monitor_process()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, NULL, 0);
		}
		if (out_ >= 0)
			close(out_);
		if (err_ >= 0)
			close(err_);
	}

	bool started() const { return pid_ > 0; }

	/* The next line on the descriptor, without its newline; false on
	 * timeout or end of output. */
	bool read_line(bool from_err, std::string &line)
	{
		int fd = from_err ? err_ : out_;
		std::string &buffer = from_err ? err_buffer_ : out_buffer_;
		long long deadline = now_ms() + timeout_ms;
		for (;;) {
			size_t newline = buffer.find('\n');
			if (newline != std::string::npos) {
				line = buffer.substr(0, newline);
				buffer.erase(0, newline + 1);
				return true;
			}
			long long left = deadline - now_ms();
			if (left <= 0)
				return false;
			struct pollfd ready = {fd, POLLIN, 0};
			if (poll(&ready, 1, static_cast<int>(left)) <= 0)
				continue;
			char chunk[4096];
			ssize_t n = read(fd, chunk, sizeof chunk);
			if (n <= 0)
				return false;
			buffer.append(chunk, static_cast<size_t>(n));
		}
	}

	/* Interrupts the monitor; its exit status, or -1 if it did not stop. */
	int interrupt()
	{
		kill(pid_, SIGINT);
		long long deadline = now_ms() + timeout_ms;
		int status;
		while (now_ms() < deadline) {
			pid_t done = waitpid(pid_, &status, WNOHANG);
			if (done == pid_) {
				pid_ = -1;
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			}
			usleep(10000);
		}
		return -1;
	}

private:
	pid_t pid_ = -1;
	int out_ = -1;
	int err_ = -1;
	std::string out_buffer_;
	std::string err_buffer_;
};

void request(id<NSExtensionRequestHandling> handler, NSDictionary *message)
{
	EXPECT_NE(send(handler, request_items(message)), nil);
}

} // namespace

TEST(BridgeMonitor, PrintsExactlyWhatTheHandlerPosted)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	set_ravlo_running(true);
	id<NSExtensionRequestHandling> handler = new_handler();
	ASSERT_NE(handler, nil);

	monitor_process monitor;
	ASSERT_TRUE(monitor.started());
	std::string ready;
	ASSERT_TRUE(monitor.read_line(true, ready)) << "the monitor never said it was observing";
	EXPECT_NE(ready.find(RAVLO_TEST_NOTIFICATION_NAME), std::string::npos) << ready;

	NSDictionary *open = [NSDictionary dictionaryWithObjectsAndKeys:
		@"open", @"action", @"https://example.com/w?v=1", @"url",
		[NSNumber numberWithBool:YES], @"hd", [NSNumber numberWithInt:7], @"n", nil];
	request(handler, [NSDictionary dictionaryWithObjectsAndKeys:@"presence", @"action", @" 3.1\n", @"version", nil]);
	request(handler, open);
	request(handler, [NSDictionary dictionaryWithObject:@"PING" forKey:@"action"]);
	request(handler, [NSDictionary dictionaryWithObject:@"ping" forKey:@"action"]);
	/* The test's own notifications double as the end marker. */
	drain_notifications();

	struct expected {
		const char *kind;
		id value;
	} rows[] = {
		{"presence", @"3.1"},
		{"presence", @"1.0.0"},
		{"request", open},
		{"presence", @"1.0.0"},
		{"undecodable", @"ravlo-test-sentinel:1"},
	};
	for (const expected &e : rows) {
		SCOPED_TRACE(std::string(e.kind) + " " + str([e.value description]));
		std::string line;
		ASSERT_TRUE(monitor.read_line(false, line)) << "no line from the monitor";
		id printed = parse_json(line);
		ASSERT_TRUE([printed isKindOfClass:[NSDictionary class]]) << "not a JSON object: " << line;
		EXPECT_EQ(str([printed objectForKey:@"kind"]), e.kind) << line;
		NSString *field = std::string(e.kind) == "presence" ? @"version"
			: std::string(e.kind) == "request" ? @"message" : @"object";
		EXPECT_TRUE([[printed objectForKey:field] isEqual:e.value]) << line;
		EXPECT_EQ([printed count], 2u) << line;
	}

	EXPECT_EQ(monitor.interrupt(), 0) << "interrupted, the monitor stops with status 0";
	[(id)handler release];
	[pool release];
}
