/*
 * Starts a program on three pipes, plays its input to it and gathers what it prints, with small
 * file and framing helpers for the tests around it. run_program builds the argument and
 * environment arrays, forks, then drives all three pipes from one poll loop, so output is drained
 * while input is still being written. The loop ends when both output pipes close or a whole reply
 * frame has arrived, and only then is the child reaped. Failed system calls in the parent's set-up
 * surface as exceptions through check.
 */
#include "child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ravlo_test {

namespace {

void
check(bool ok, const char *what)
{
	if (!ok)
		throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

std::vector<std::string>
child_environment(const run_options &opts)
{
	std::map<std::string, std::string> env;
	if (!opts.clear_env)
		for (char **e = environ; *e != nullptr; e++) {
			std::string kv(*e);
			// Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
			auto eq = kv.find('=');
			if (eq != std::string::npos)
				env[kv.substr(0, eq)] = kv.substr(eq + 1);
		}
	for (const auto &[k, v] : opts.env) {
		if (v)
			env[k] = *v;
		else
			env.erase(k);
	}
	std::vector<std::string> out;
	for (const auto &[k, v] : env)
		out.push_back(k + "=" + v);
	return out;
}

/* Whole reply frame present in buf? */
bool
has_frame(const std::string &buf)
{
	if (buf.size() < 4)
		return false;
	uint32_t n;
	memcpy(&n, buf.data(), 4);
	// The length is widened before the addition, since a 32-bit sum could wrap for a huge length.
	// A length of 2 needs 6 bytes in all.
	return buf.size() >= 4 + static_cast<size_t>(n);
}

} // namespace

run_result
run_program(const std::string &path, const run_options &opts)
{
	/* A host that exits early must not kill the test with SIGPIPE. */
	signal(SIGPIPE, SIG_IGN);

	int in[2], out[2], err[2];
#ifdef __linux__
	check(pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0 && pipe2(err, O_CLOEXEC) == 0,
	    "pipe");
#else
	/*
	 * No pipe2 here: the pipes are marked close-on-exec after they exist.
	 * Tests run programs from many threads at once, so a fork elsewhere
	 * between the two steps would hand our pipe ends to an unrelated child,
	 * and our reads would wait for that child's end. Creating and forking
	 * under one lock closes that window.
	 */
	static std::mutex spawn_lock;
	std::unique_lock<std::mutex> spawning(spawn_lock);
	for (int *p : {in, out, err}) {
		check(pipe(p) == 0, "pipe");
		check(fcntl(p[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(p[1], F_SETFD, FD_CLOEXEC) == 0,
		    "fcntl");
	}
#endif

	std::vector<std::string> argv_s{path};
	argv_s.insert(argv_s.end(), opts.args.begin(), opts.args.end());
	std::vector<char *> argv;
	// These pointers aim into argv_s, which must not change until execve has used them. Both
	// arrays are finished before the fork, so the child needn't allocate for them while other
	// threads may have held the heap's lock.
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	auto env_s = child_environment(opts);
	std::vector<char *> envp;
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	pid_t pid = fork();
	check(pid >= 0, "fork");
	if (pid == 0) {
		// dup2 leaves close-on-exec off on the new descriptor, so only these three survive execve
		// and the original pipe ends vanish.
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
			_exit(126);
		if (opts.in_child)
			opts.in_child();
		execve(path.c_str(), argv.data(), envp.data());
		// A failed exec shows up as status 127 and a failed chdir as 126. _exit skips the exit
		// handlers and buffered output copied from the parent.
		_exit(127);
	}
#ifndef __linux__
	spawning.unlock();
#endif
	// The parent must drop the child's ends: while it held a write end itself, its reads would
	// never reach end of file.
	close(in[0]);
	close(out[1]);
	close(err[1]);

	run_result res;
	res.pid = pid;
	size_t chunk = 0, offset = 0;
	int in_fd = in[1];
	if (opts.chunks.empty()) {
		close(in_fd);
		in_fd = -1;
	}
	bool out_open = true, err_open = true;
	auto next_write = std::chrono::steady_clock::now();
	while (out_open || err_open) {
		if (opts.stop_after_frame && has_frame(res.out))
			break;
		struct pollfd fds[3];
		int nfds = 0;
		int out_i = -1, err_i = -1, in_i = -1;
		auto now = std::chrono::steady_clock::now();
		if (out_open) {
			fds[nfds] = {out[0], POLLIN, 0};
			out_i = nfds++;
		}
		if (err_open) {
			fds[nfds] = {err[0], POLLIN, 0};
			err_i = nfds++;
		}
		int timeout = -1;
		if (in_fd >= 0) {
			if (now >= next_write) {
				fds[nfds] = {in_fd, POLLOUT, 0};
				in_i = nfds++;
			} else {
				// The cast rounds down, so 0.4 ms left would become 0 and spin the loop; the added
				// 1 makes poll sleep past the due time.
				timeout = static_cast<int>(
				    std::chrono::duration_cast<std::chrono::milliseconds>(next_write - now).count()) + 1;
			}
		}
		int r = poll(fds, static_cast<nfds_t>(nfds), timeout);
		if (r < 0 && errno == EINTR)
			continue;
		check(r >= 0, "poll");
		char buf[65536];
		// Any event leads to a read, as a hang-up may come without POLLIN; a read of 0 then marks
		// the stream closed.
		if (out_i >= 0 && fds[out_i].revents != 0) {
			ssize_t n = read(out[0], buf, sizeof buf);
			if (n > 0)
				res.out.append(buf, static_cast<size_t>(n));
			else
				out_open = false;
		}
		if (err_i >= 0 && fds[err_i].revents != 0) {
			ssize_t n = read(err[0], buf, sizeof buf);
			if (n > 0)
				res.err.append(buf, static_cast<size_t>(n));
			else
				err_open = false;
		}
		if (in_i >= 0 && fds[in_i].revents != 0) {
			const std::string &c = opts.chunks[chunk];
			// An empty chunk writes nothing and counts as done, which adds one more pause before
			// the next chunk.
			ssize_t n = c.size() == offset ? 0 : write(in_fd, c.data() + offset, c.size() - offset);
			if (n < 0) {
				/* The program stopped reading; that is its right. */
				close(in_fd);
				in_fd = -1;
			} else {
				offset += static_cast<size_t>(n);
				if (offset == c.size()) {
					chunk++;
					offset = 0;
					// The pause runs from the end of a chunk, not from each partial write, which
					// simply resumes at offset.
					next_write = std::chrono::steady_clock::now() + opts.pause;
					if (chunk == opts.chunks.size()) {
						close(in_fd);
						in_fd = -1;
					}
				}
			}
		}
	}
	// Input can still be open here when the loop ended before every chunk was written.
	if (in_fd >= 0)
		close(in_fd);
	close(out[0]);
	close(err[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	// A child killed by signal 9 reports 137.
	if (WIFEXITED(status))
		res.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		res.status = 128 + WTERMSIG(status);
	return res;
}

std::string
frame_header(uint32_t length)
{
	std::string h(4, '\0');
	memcpy(h.data(), &length, 4);
	return h;
}

std::string
frame(const std::string &body)
{
	return frame_header(static_cast<uint32_t>(body.size())) + body;
}

std::string
printable(const std::string &bytes)
{
	std::ostringstream o;
	for (char ch : bytes) {
		unsigned char c = static_cast<unsigned char>(ch);
		// The backslash is escaped too, so a literal \x0a in the input can't be mistaken for a
		// newline byte.
		if (c >= 0x20 && c < 0x7f && c != '\\')
			o << c;
		else {
			char b[8];
			snprintf(b, sizeof b, "\\x%02x", c);
			o << b;
		}
	}
	return o.str();
}

temp_dir::temp_dir()
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ravlo-test-XXXXXX";
	// mkdtemp replaces the X's in place, so tmpl then holds the real name.
	check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
	/*
	 * The folder's real path: macOS gives TMPDIR a trailing slash and puts it
	 * under /var, a link to /private/var, while the programs under test see
	 * the physical path (getcwd, pwd). Paths the tests expect must match.
	 */
	char *real = realpath(tmpl.c_str(), nullptr);
	check(real != nullptr, "realpath");
	path_ = real;
	free(real);
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	// The error_code overload reports a failed removal without throwing out of the destructor.
	std::filesystem::remove_all(path_, ec);
}

std::string
read_file(const std::string &path)
{
	// A file that can't be opened reads as an empty string.
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

bool
file_exists(const std::string &path)
{
	std::error_code ec;
	// symlink_status doesn't follow links, so a dangling link counts as existing.
	return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
	       !ec;
}

std::vector<std::string>
list_dir(const std::string &path)
{
	std::vector<std::string> names;
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(path, ec))
		names.push_back(e.path().filename().string());
	// Directory order is unspecified; sorting lets tests compare whole lists.
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace ravlo_test
