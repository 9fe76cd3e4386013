#include "host_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ravlo_bridge {

namespace {

using clock_type = std::chrono::steady_clock;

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

/* A whole frame at the start of buf: its body. */
std::optional<std::string>
whole_frame(const std::string &buf)
{
	if (buf.size() < 4)
		return std::nullopt;
	uint32_t n;
	std::memcpy(&n, buf.data(), 4);
	if (buf.size() - 4 < n)
		return std::nullopt;
	return buf.substr(4, n);
}

} // namespace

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

host_outcome
run_host(const host_invocation &how)
{
	/* A host that exits without reading must not end us with SIGPIPE. */
	std::signal(SIGPIPE, SIG_IGN);
	host_outcome result;

	fd_guard in_r, in_w, out_r, out_w, err_r, err_w;
	if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
		result.start_error = std::string("pipe: ") + std::strerror(errno);
		return result;
	}

	std::vector<std::string> argv_s{how.program.string()};
	argv_s.insert(argv_s.end(), how.args.begin(), how.args.end());
	std::vector<char *> argv;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::vector<std::string> env_s;
	std::vector<char *> envp;
	if (how.env) {
		env_s = *how.env;
		for (auto &e : env_s)
			envp.push_back(e.data());
		envp.push_back(nullptr);
	}
	std::string cwd = how.cwd.string();

	pid_t pid = ::fork();
	if (pid < 0) {
		result.start_error = std::string("fork: ") + std::strerror(errno);
		return result;
	}
	if (pid == 0) {
		/* Its own process group, so a timeout ends whatever it started too. */
		::setpgid(0, 0);
		::dup2(in_r.fd, 0);
		::dup2(out_w.fd, 1);
		int devnull = ::open("/dev/null", O_WRONLY);
		if (devnull >= 0 && devnull != 2) {
			::dup2(devnull, 2);
			::close(devnull);
		}
		if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
			int e = errno;
			(void)::write(err_w.fd, &e, sizeof e);
			::_exit(126);
		}
		::execve(argv[0], argv.data(), how.env ? envp.data() : environ);
		int e = errno;
		(void)::write(err_w.fd, &e, sizeof e);
		::_exit(127);
	}
	::setpgid(pid, pid);
	in_r.reset();
	out_w.reset();
	err_w.reset();

	/* The child's errno if it never reached the host; EOF (close-on-exec) if it did. */
	int child_errno = 0;
	ssize_t got = ::read(err_r.fd, &child_errno, sizeof child_errno);
	result.started = got != static_cast<ssize_t>(sizeof child_errno);
	if (!result.started)
		result.start_error = std::strerror(child_errno);

	auto deadline = clock_type::now() + how.timeout;
	std::string input = frame(how.message);
	size_t written = 0;
	std::string out;
	bool out_open = true;
	::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
	/*
	 * Read until the reply frame is whole or the host closes its output.
	 * Not until end of output: a launcher started by the host may hold it.
	 */
	while (result.started && out_open && !whole_frame(out)) {
		int left = remaining_ms(deadline);
		if (left == 0) {
			result.timed_out = true;
			break;
		}
		pollfd fds[2];
		nfds_t n = 0;
		fds[n++] = {out_r.fd, POLLIN, 0};
		if (in_w.fd >= 0)
			fds[n++] = {in_w.fd, POLLOUT, 0};
		int r = ::poll(fds, n, left);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			break;
		if (fds[0].revents != 0) {
			char buf[65536];
			ssize_t k = ::read(out_r.fd, buf, sizeof buf);
			if (k > 0)
				out.append(buf, static_cast<size_t>(k));
			else if (k == 0 || errno != EINTR)
				out_open = false;
		}
		if (n > 1 && fds[1].revents != 0) {
			ssize_t k = ::write(in_w.fd, input.data() + written, input.size() - written);
			if (k > 0)
				written += static_cast<size_t>(k);
			/* A host that stopped reading (an oversize header) is no error of ours. */
			if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
				in_w.reset();
		}
	}
	in_w.reset();

	/* Reap, within what is left of the time allowed. */
	int status = 0;
	bool reaped = false;
	while (!result.timed_out) {
		pid_t w = ::waitpid(pid, &status, WNOHANG);
		if (w == pid) {
			reaped = true;
			break;
		}
		if (w < 0 && errno != EINTR)
			break;
		if (remaining_ms(deadline) == 0) {
			result.timed_out = true;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (!reaped) {
		::kill(-pid, SIGKILL);
		::kill(pid, SIGKILL);
		while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
	}
	if (result.started && !result.timed_out) {
		if (WIFEXITED(status))
			result.exit_status = WEXITSTATUS(status);
		else if (WIFSIGNALED(status))
			result.signal = WTERMSIG(status);
	}
	if (auto body = whole_frame(out); body && out.size() == body->size() + 4)
		result.reply = body;
	else
		result.stray_output = out;
	return result;
}

} // namespace ravlo_bridge
