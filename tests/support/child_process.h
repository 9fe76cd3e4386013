/*
 * Runs a program the way a browser runs a native-messaging host: pipes on
 * its three standard streams, input written in chunks (with pauses, so the
 * program sees partial reads), everything it prints collected, and its exit
 * status reaped.
 */
#ifndef RAVLO_TEST_CHILD_PROCESS_H
#define RAVLO_TEST_CHILD_PROCESS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravlo_test {

struct run_options {
	std::vector<std::string> args;          /* argv[1..] */
	std::vector<std::string> chunks;        /* written to stdin in order */
	std::chrono::milliseconds pause{0};     /* between chunks */
	/* Changes to the inherited environment; nullopt removes the variable. */
	std::map<std::string, std::optional<std::string>> env;
	bool clear_env = false;                 /* start from an empty environment */
	std::string cwd;                        /* empty: inherit */
	/* Runs in the child between fork and exec (for example setrlimit). */
	std::function<void()> in_child;
	/* Stop reading after one reply frame instead of waiting for end of output,
	 * which a grandchild holding the pipe open would delay. */
	bool stop_after_frame = false;
};

struct run_result {
	int status = -1;        /* exit status, or 128 + signal number */
	std::string out;        /* everything read from stdout */
	std::string err;        /* everything read from stderr */
	pid_t pid = -1;
};

run_result run_program(const std::string &path, const run_options &opts);

/* A native-messaging frame: 4-byte little-endian length, then the bytes. */
std::string frame(const std::string &body);
std::string frame_header(uint32_t length);

/* Escapes bytes for readable failure messages. */
std::string printable(const std::string &bytes);

/* A fresh empty directory under TMPDIR, removed with its contents by the destructor. */
class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::string &path() const { return path_; }
private:
	std::string path_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
std::vector<std::string> list_dir(const std::string &path);

} // namespace ravlo_test

#endif
