/*
 * Runs a native-messaging host once, as a browser does: one framed message
 * on its standard input, one framed reply read from its standard output.
 * Also runs the system's own tools (plutil, pluginkit), whose whole output
 * is text.
 *
 * Every run is bounded: in time (its own timeout, and the deadline of the
 * whole run, see set_run_deadline), and in what is read (at most a header
 * and the largest message a browser accepts). A program that ends by
 * itself keeps what it started, as under a browser (our host's launcher
 * outlives the host). A program that is stopped (no reply in time, an
 * oversize header, still running after its reply) is killed and reaped
 * with everything it started:
 *  - everywhere, its process group (the program leads a group of its own);
 *  - on Linux, also whatever left the group (setsid, or a second group):
 *    this process is a child subreaper, so such descendants become its
 *    children once their parents are gone, and are killed then.
 *  - on macOS there is no subreaper: a descendant that leaves the group
 *    and outlives its parent is inherited by launchd, out of our reach.
 *    Only the process group holds there.
 * Runs may happen on several threads at once.
 *
 * A host is started the way the browser that starts it does, since a
 * script with no "#!" line runs under one and not the other:
 *  - Chromium (chrome/browser/extensions/api/messaging/
 *    native_process_launcher_posix.cc, LaunchNativeProcess, calls
 *    base::LaunchProcess in base/process/launch_posix.cc) forks and calls
 *    execvp. glibc's execvp, and macOS's, hand a file the kernel refuses
 *    with ENOEXEC to /bin/sh, as "/bin/sh PATH ARGS...".
 *  - Firefox (toolkit/modules/subprocess/subprocess_unix.worker.js, spawn,
 *    through IOUtils.launchProcess to LaunchApp in
 *    ipc/chromium/src/base/process_util_linux.cpp: fork, then execve;
 *    older releases called posix_spawn from the worker) takes the kernel's
 *    word: ENOEXEC is a failure to start, and the extension is told "An
 *    unexpected error occurred".
 */
#ifndef RAVLO_BRIDGE_HOST_PROCESS_H
#define RAVLO_BRIDGE_HOST_PROCESS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravlo_bridge {

/* Who a program runs as, when not as this process: set in the child before exec. */
struct run_identity {
	uid_t uid = 0;
	gid_t gid = 0;
	std::vector<gid_t> groups;  /* supplementary, as initgroups would give them */
	std::string name;           /* for reports: the user name, or the uid */
};

/* How the program is handed to the kernel. */
enum class start_mode {
	exec,               /* execve: what the kernel refuses never runs (Firefox, our tools) */
	shell_on_noexec,    /* execvp: a file refused with ENOEXEC runs under /bin/sh (Chromium) */
};

struct host_invocation {
	std::filesystem::path program;
	std::vector<std::string> args;          /* argv[1..] */
	std::string message;                    /* one_frame: the frame's body, sent as is */
	std::filesystem::path cwd;              /* empty: ours */
	std::optional<std::vector<std::string>> env; /* "K=V" entries; nullopt: ours */
	std::chrono::milliseconds timeout{10000};
	/* A host's one reply frame, or a tool's whole text output (no input). */
	enum { text, one_frame } reading = text;
	std::optional<run_identity> as;         /* nullopt: as this process */
	start_mode start = start_mode::exec;
};

struct host_outcome {
	bool started = false;       /* false: it never ran, see start_error */
	std::string start_error;
	int start_errno = 0;        /* when it never ran: the errno of the step that failed */
	bool through_shell = false; /* shell_on_noexec: the kernel refused it, /bin/sh runs it */
	bool identity_refused = false; /* it could not be run as `as`, so it was not run */
	bool timed_out = false;     /* no judgement in time: killed, with everything it started */
	bool stopped = false;       /* still running after its reply or an oversize header: killed */
	int exit_status = -1;       /* when it exited by itself */
	int signal = 0;             /* when a signal not ours ended it */
	std::optional<std::string> reply; /* one_frame: the first whole frame's body */
	std::string stray_output;   /* one_frame: bytes that were no whole frame; text: the output */
	bool oversize = false;      /* one_frame: the header announced more than browsers accept;
	                               text: more output than is ever read */
	std::uint32_t announced = 0; /* one_frame: the header's length, when one arrived */
};

host_outcome run_host(const host_invocation &how);

/*
 * From now on, every run ends by `deadline` whatever its own timeout: one
 * bound for everything a command runs. A run that would start after it is
 * not started and counts as timed out.
 */
void set_run_deadline(std::chrono::steady_clock::time_point deadline);

/* What our host's exit status says, in words: for our host only. */
std::string status_meaning(int status);

/* Whether the program at path is a Ravlo host, by the marks in its bytes. */
bool is_our_host(const std::filesystem::path &path);

/* The 4-byte length in native byte order, then the bytes. */
std::string frame(const std::string &body);

} // namespace ravlo_bridge

#endif
