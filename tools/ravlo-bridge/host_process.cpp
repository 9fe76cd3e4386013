/*
 * Runs a host, or a tool of the system, within bounds: see host_process.h
 * for what holds. Everything the child needs between fork and exec is made
 * before fork, since other threads may hold locks the child would need.
 */
#include "host_process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "as_owner.h"
#include "host_reply.h"
#include "manifest.h"
#include "ravlo_app.h"

extern char **environ;

namespace ravlo_bridge {

namespace {

using clock_type = std::chrono::steady_clock;

/* No deadline of the run until a command sets one. */
std::atomic<clock_type::rep> run_deadline{clock_type::time_point::max().time_since_epoch().count()};

/*
 * Held from making a run's pipes until its child is forked and known, so
 * that no other thread's child inherits a pipe before it is close-on-exec,
 * and no sweep takes a fresh child for an orphan.
 */
std::mutex spawning;
std::set<pid_t> running;   /* children forked by run_host and not yet reaped */

struct fd_guard {
	int fd = -1;
	~fd_guard() { reset(); }
	void reset()
	{
		if (fd >= 0)
			::close(fd);
		fd = -1;
	}
};

bool
make_pipe(fd_guard &read_end, fd_guard &write_end)
{
	int p[2];
	if (::pipe(p) != 0)
		return false;
	read_end.fd = p[0];
	write_end.fd = p[1];
	::fcntl(p[0], F_SETFD, FD_CLOEXEC);
	::fcntl(p[1], F_SETFD, FD_CLOEXEC);
	return true;
}

int
remaining_ms(clock_type::time_point deadline)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
	return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

/* setgroups takes an int on macOS, a size_t on Linux. */
#if defined(__APPLE__)
int
group_count(size_t n)
{
	return static_cast<int>(n);
}
#else
size_t
group_count(size_t n)
{
	return n;
}
#endif

/* How far the child got when it failed, sent up the error pipe with errno. */
/* stage_shell is no failure: the kernel refused the file, and /bin/sh is about to run it. */
enum child_stage : int { stage_identity = 1, stage_cwd, stage_exec, stage_shell };

struct child_failure {
	int stage;
	int error;
};

void
become_subreaper()
{
#if defined(__linux__)
	static std::once_flag once;
	std::call_once(once, [] { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
#endif
}

/*
 * Kills and reaps our children that no run forked: descendants of a host
 * that left its process group, inherited as its subreaper once their
 * parent died. Killing one may hand us its own children; so again until
 * none is left. Linux only: elsewhere nothing is inherited.
 */
void
end_inherited_children()
{
#if defined(__linux__)
	const pid_t self = ::getpid();
	for (int pass = 0; pass < 64; pass++) {
		std::vector<pid_t> found;
		{
			std::lock_guard<std::mutex> hold(spawning);
			DIR *proc = ::opendir("/proc");
			if (proc == nullptr)
				return;
			while (const dirent *e = ::readdir(proc)) {
				char *end = nullptr;
				long pid = std::strtol(e->d_name, &end, 10);
				if (end == e->d_name || *end != '\0' || pid <= 0)
					continue;
				std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
				std::string line;
				std::getline(stat, line);
				/* "pid (name) state ppid ...": the name may hold anything, even ')'. */
				auto close = line.rfind(')');
				if (close == std::string::npos)
					continue;
				char state = 0;
				long ppid = 0;
				if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
					continue;
				if (ppid == self && running.count(static_cast<pid_t>(pid)) == 0)
					found.push_back(static_cast<pid_t>(pid));
			}
			::closedir(proc);
			for (pid_t p : found) {
				::kill(-p, SIGKILL);
				::kill(p, SIGKILL);
			}
		}
		if (found.empty())
			return;
		for (pid_t p : found)
			while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
			}
	}
#endif
}

std::string
failure_text(const host_invocation &how, const child_failure &f)
{
	std::string why = std::strerror(f.error);
	auto as = how.as ? how.as : acting_for();
	if (f.stage == stage_identity && as)
		return "could not run it as " + as->name + " (uid " + std::to_string(as->uid) + "): " + why;
	if (f.stage == stage_cwd)
		return "could not enter " + how.cwd.string() + ": " + why;
	return why;
}

/* Whether pid has ended, leaving it unreaped so that its process group cannot be reused yet. */
bool
has_ended(pid_t pid)
{
	siginfo_t info{};
	return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

} // namespace

void
set_run_deadline(clock_type::time_point deadline)
{
	run_deadline = deadline.time_since_epoch().count();
}

std::string
frame(const std::string &body)
{
	auto n = static_cast<uint32_t>(body.size());
	std::string out(4, '\0');
	std::memcpy(out.data(), &n, 4);
	return out + body;
}

std::string
status_meaning(int status)
{
	switch (status) {
	case 0: return "success";
	case 1: return "no whole message header arrived";
	case 2: return "message empty or larger than 256 KiB";
	case 3: return "out of memory for the message";
	case 4: return "message ended before its declared length";
	case 5: return "no recognised action";
	case 6: return "the message could not be encoded for the application";
	case 7: return "the application launcher could not be started";
	case 8: return "a presence file could not be written";
	case 126: return "the host could not be executed";
	case 127: return "the host (or its interpreter) was not found";
	default: return "not a status the host uses";
	}
}

/*
 * Ours carries the application's URL scheme and bundle id, whatever the
 * build; none is near 64 MiB. The file is read in chunks, each searched
 * with the tail of the one before (a mark may straddle two), so that a
 * large file costs time, never its size in memory.
 */
bool
is_our_host(const std::filesystem::path &path)
{
	constexpr std::uintmax_t largest_host = 64u << 20;
	static constexpr std::array<std::string_view, 2> marks{"ravlo://browser?", RAVLO_APP_BUNDLE_ID};
	constexpr std::size_t chunk = 1 << 16;
	std::size_t overlap = 0;
	for (auto m : marks)
		overlap = std::max(overlap, m.size() - 1);

	/* Non-blocking, so that a FIFO at the path cannot hold us; only a file can be a host. */
	fd_guard file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
	struct stat st {};
	if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    static_cast<std::uintmax_t>(st.st_size) > largest_host)
		return false;
	std::vector<char> buf(overlap + chunk);
	std::array<bool, marks.size()> found{};
	std::size_t kept = 0;            /* bytes of the chunk before, at buf's start */
	std::uintmax_t total = 0;
	for (;;) {
		ssize_t n = ::read(file.fd, buf.data() + kept, chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		/* A file that grows as it is read is held to the same bound. */
		total += static_cast<std::uintmax_t>(n);
		if (total > largest_host)
			return false;
		std::string_view seen(buf.data(), kept + static_cast<std::size_t>(n));
		bool all = true;
		for (std::size_t i = 0; i < marks.size(); i++) {
			found[i] = found[i] || seen.find(marks[i]) != std::string_view::npos;
			all = all && found[i];
		}
		if (all)
			return true;
		kept = std::min(overlap, seen.size());
		std::memmove(buf.data(), seen.data() + seen.size() - kept, kept);
	}
	return false;
}

namespace {

/*
 * Everything the child uses between fork and exec, made before fork. The
 * pointers point into the strings beside them: built in place, never moved.
 */
struct exec_plan {
	std::vector<std::string> argv_s, shell_argv_s, env_s;
	std::vector<char *> argv, shell_argv, envp;
	std::string cwd;
	std::optional<run_identity> as;
	std::vector<gid_t> groups;
	bool by_shell = false;

	exec_plan(const exec_plan &) = delete;
	exec_plan &operator=(const exec_plan &) = delete;

	explicit exec_plan(const host_invocation &how)
	{
		argv_s.push_back(how.program.string());
		argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
		for (auto &a : argv_s)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		/* What execvp runs for a file the kernel refuses with ENOEXEC. */
		by_shell = how.start == start_mode::shell_on_noexec;
		shell_argv_s.push_back("/bin/sh");
		shell_argv_s.insert(shell_argv_s.end(), argv_s.begin(), argv_s.end());
		for (auto &a : shell_argv_s)
			shell_argv.push_back(a.data());
		shell_argv.push_back(nullptr);
		if (how.env) {
			env_s = *how.env;
			for (auto &e : env_s)
				envp.push_back(e.data());
			envp.push_back(nullptr);
		}
		cwd = how.cwd.string();
		/* Root with a home owner's rights starts nothing with root's: what it runs is the owner's. */
		as = how.as ? how.as : acting_for();
		groups = as ? as->groups : std::vector<gid_t>{};
		if (as && groups.empty())
			groups.push_back(as->gid);
		/* setgroups refuses more than the system's most (16 on macOS, where users often have more). */
		if (auto most = ::sysconf(_SC_NGROUPS_MAX); most > 0 && groups.size() > static_cast<size_t>(most))
			groups.resize(static_cast<size_t>(most));
	}

	char *const *environment(const host_invocation &how) const
	{
		return how.env ? envp.data() : environ;
	}
};

/* A child forked for a run: its pid, and our ends of its pipes. */
struct child {
	pid_t pid = -1;
	fd_guard in_w, out_r;
};

/*
 * The child, from fork to exec: its own process group, the pipes on 0 and
 * 1, stderr to /dev/null, the identity, the folder, then the program.
 * Async-signal-safe calls only. Never returns.
 */
[[noreturn]] void
become_program(const host_invocation &how, const exec_plan &plan, int in_r, int out_w, int err_w)
{
	auto fail = [&](int stage) {
		child_failure f{stage, errno};
		(void)::write(err_w, &f, sizeof f);
		::_exit(127);
	};
	/* Its own process group, so the end of the run ends whatever it started too. */
	::setpgid(0, 0);
	::dup2(in_r, 0);
	::dup2(out_w, 1);
	int devnull = ::open("/dev/null", O_WRONLY);
	if (devnull >= 0 && devnull != 2) {
		::dup2(devnull, 2);
		::close(devnull);
	}
	/*
	 * Groups first: once the uid is dropped, they can no longer be
	 * changed. Holding an owner's rights, root is only the saved uid:
	 * taken back first, so that every id is set, the real one too.
	 */
	const auto &as = plan.as;
	if (as && ((::geteuid() != 0 && ::seteuid(0) != 0) ||
	              ::setgroups(group_count(plan.groups.size()), plan.groups.data()) != 0 ||
	              ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
		fail(stage_identity);
	if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0)
		fail(stage_cwd);
	::execve(plan.argv[0], plan.argv.data(), plan.environment(how));
	if (errno == ENOEXEC && plan.by_shell) {
		/* Told to the parent, which reads on until exec closes the pipe. */
		child_failure note{stage_shell, ENOEXEC};
		(void)::write(err_w, &note, sizeof note);
		::execve(plan.shell_argv[0], plan.shell_argv.data(), plan.environment(how));
	}
	fail(stage_exec);
	::_exit(127);
}

/*
 * Starts the program as how says; result says whether it got as far as
 * running it. false, with start_error, when not even a child was made.
 */
bool
start_child(const host_invocation &how, const exec_plan &plan, host_outcome &result, child &c)
{
	fd_guard in_r, out_w, err_r, err_w;
	{
		std::lock_guard<std::mutex> hold(spawning);
		if (!make_pipe(in_r, c.in_w) || !make_pipe(c.out_r, out_w) || !make_pipe(err_r, err_w)) {
			result.start_error = std::string("pipe: ") + std::strerror(errno);
			return false;
		}
		c.pid = ::fork();
		if (c.pid < 0) {
			result.start_error = std::string("fork: ") + std::strerror(errno);
			return false;
		}
		if (c.pid == 0)
			become_program(how, plan, in_r.fd, out_w.fd, err_w.fd);
		running.insert(c.pid);
	}
	::setpgid(c.pid, c.pid);
	in_r.reset();
	out_w.reset();
	err_w.reset();

	/* The child's failure if it never reached the program; EOF (close-on-exec) if it did. */
	for (;;) {
		child_failure failed{};
		ssize_t got;
		while ((got = ::read(err_r.fd, &failed, sizeof failed)) < 0 && errno == EINTR) {
		}
		if (got == static_cast<ssize_t>(sizeof failed) && failed.stage == stage_shell) {
			result.through_shell = true;
			continue;
		}
		result.started = got != static_cast<ssize_t>(sizeof failed);
		if (!result.started) {
			result.start_error = failure_text(how, failed);
			result.start_errno = failed.error;
			result.identity_refused = failed.stage == stage_identity;
		}
		return true;
	}
}

/*
 * Feeds the child its message and reads what it writes, within the
 * deadline. A host: until its first frame is whole or its header is over
 * the limit, never past it, and not until end of output (a launcher the
 * host started may hold that open). A tool: to end of output. out holds
 * what was read; the judgement of it as a host's reply is returned.
 */
reply_reading
read_output(const host_invocation &how, child &c, clock_type::time_point deadline, host_outcome &result,
    std::string &out)
{
	const bool host = how.reading == host_invocation::one_frame;
	std::string input = host ? frame(how.message) : std::string();
	size_t written = 0;
	if (input.empty())
		c.in_w.reset();
	else
		::fcntl(c.in_w.fd, F_SETFL, O_NONBLOCK);
	bool out_open = true;
	reply_reading judged;
	while (result.started && out_open) {
		size_t wanted;
		if (host) {
			judged = read_reply(out);
			if (judged.what != reply_reading::incomplete)
				break;
			wanted = judged.wanted;
		} else {
			if (out.size() >= largest_reply_bytes) {
				result.oversize = true;
				break;
			}
			wanted = largest_reply_bytes - out.size();
		}
		int left = remaining_ms(deadline);
		if (left == 0) {
			result.timed_out = true;
			break;
		}
		pollfd fds[2];
		nfds_t n = 0;
		fds[n++] = {c.out_r.fd, POLLIN, 0};
		if (c.in_w.fd >= 0)
			fds[n++] = {c.in_w.fd, POLLOUT, 0};
		int r = ::poll(fds, n, left);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			break;
		if (fds[0].revents != 0) {
			char buf[65536];
			ssize_t k = ::read(c.out_r.fd, buf, std::min(sizeof buf, wanted));
			if (k > 0)
				out.append(buf, static_cast<size_t>(k));
			else if (k == 0 || errno != EINTR)
				out_open = false;
		}
		if (n > 1 && fds[1].revents != 0) {
			ssize_t k = ::write(c.in_w.fd, input.data() + written, input.size() - written);
			if (k > 0)
				written += static_cast<size_t>(k);
			/* A host that stopped reading (an oversize header) is no error of ours. */
			if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
				c.in_w.reset();
		}
	}
	c.in_w.reset();
	if (host && judged.what == reply_reading::oversize) {
		result.oversize = true;
		result.announced = judged.announced;
	} else if (out.size() >= 4) {
		std::memcpy(&result.announced, out.data(), sizeof result.announced);
	}
	return judged;
}

/*
 * Waits for the child to end by itself: after a whole reply only briefly
 * (a browser takes the frame and is done, but a status the host gives at
 * once is worth a note); after end of output, within the time left; after
 * an oversize header or the deadline, not at all. Then reaps it, and says
 * how it ended.
 */
void
end_child(const child &c, clock_type::time_point deadline, bool whole, host_outcome &result)
{
	auto wait_until = deadline;
	if (whole)
		wait_until = std::min(deadline, clock_type::now() + std::chrono::milliseconds(200));
	bool ended = has_ended(c.pid);
	if (!result.timed_out && !result.oversize && result.started)
		while (!ended && clock_type::now() < wait_until) {
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			ended = has_ended(c.pid);
		}
	if (!result.started)
		ended = true;
	/*
	 * A program that ended by itself keeps what it started, as under a
	 * browser: our host's launcher hands the URL on after the host is gone.
	 * One we stop goes with everything it started: its group (the leader
	 * is not reaped yet, so the group's id is still its own), and what
	 * left the group.
	 */
	if (!ended) {
		::kill(-c.pid, SIGKILL);
		::kill(c.pid, SIGKILL);
	}
	int status = 0;
	while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
	}
	{
		std::lock_guard<std::mutex> hold(spawning);
		running.erase(c.pid);
	}
	if (!ended)
		end_inherited_children();

	if (result.started && !ended) {
		if (whole || result.oversize)
			result.stopped = true;
		else
			result.timed_out = true;
	}
	if (result.started && ended) {
		if (WIFEXITED(status))
			result.exit_status = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			result.signal = WTERMSIG(status);
	}
}

} // namespace

host_outcome
run_host(const host_invocation &how)
{
	/* A host that exits without reading must not end us with SIGPIPE. */
	std::signal(SIGPIPE, SIG_IGN);
	become_subreaper();
	host_outcome result;

	auto deadline = std::min(clock_type::now() + how.timeout,
	    clock_type::time_point(clock_type::duration(run_deadline.load())));
	if (remaining_ms(deadline) == 0) {
		result.started = true;
		result.timed_out = true;
		return result;
	}

	const exec_plan plan(how);
	child c;
	if (!start_child(how, plan, result, c))
		return result;
	std::string out;
	auto judged = read_output(how, c, deadline, result, out);
	bool whole = how.reading == host_invocation::one_frame && judged.what == reply_reading::whole;
	end_child(c, deadline, whole, result);
	if (whole)
		result.reply = std::string(judged.body);
	else
		result.stray_output = std::move(out);
	return result;
}

} // namespace ravlo_bridge
