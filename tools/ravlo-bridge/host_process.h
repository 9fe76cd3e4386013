/*
 * Runs a native-messaging host once, as a browser does: one framed message
 * on its standard input, one framed reply read from its standard output.
 */
#ifndef RAVLO_BRIDGE_HOST_PROCESS_H
#define RAVLO_BRIDGE_HOST_PROCESS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravlo_bridge {

struct host_invocation {
	std::filesystem::path program;
	std::vector<std::string> args;          /* argv[1..] */
	std::string message;                    /* the frame's body, sent as is */
	std::filesystem::path cwd;              /* empty: ours */
	std::optional<std::vector<std::string>> env; /* "K=V" entries; nullopt: ours */
	std::chrono::milliseconds timeout{10000};
};

struct host_outcome {
	bool started = false;       /* false: exec failed, see start_error */
	std::string start_error;
	bool timed_out = false;     /* killed, with everything it started */
	int exit_status = -1;       /* when it exited normally */
	int signal = 0;             /* when a signal ended it */
	std::optional<std::string> reply; /* a whole reply frame's body */
	std::string stray_output;   /* bytes that were not one whole frame */
};

host_outcome run_host(const host_invocation &how);

/* What the host's exit status says, in words. */
std::string status_meaning(int status);

/* The 4-byte length in native byte order, then the bytes. */
std::string frame(const std::string &body);

} // namespace ravlo_bridge

#endif
