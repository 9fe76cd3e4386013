/*
 * host-bench: what one message costs, measured the way a browser pays for
 * it: spawn the host, write the frame, read the reply, reap the process.
 *
 * Each round runs every exchange once, in a shuffled order, so slow phases
 * of a noisy machine hit them all alike; the median per exchange is reported with its
 * ratio to the floor host, which only reads a frame and writes a reply.
 *
 *   host-bench [rounds]
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct exchange {
	const char *name;
	std::string host;
	std::string message;
	std::vector<std::string> env; /* added to ours */
	std::vector<double> micros;
};

std::string
frame(const std::string &body)
{
	uint32_t n = static_cast<uint32_t>(body.size());
	std::string f(reinterpret_cast<const char *>(&n), 4);
	return f + body;
}

bool
write_all(int fd, const std::string &s)
{
	for (size_t off = 0; off < s.size();) {
		ssize_t w = write(fd, s.data() + off, s.size() - off);
		if (w <= 0)
			return false;
		off += static_cast<size_t>(w);
	}
	return true;
}

/* One browser-style exchange; returns microseconds, or a negative number on failure. */
double
run_once(const exchange &e, const std::string &input, char **envp)
{
	int in[2], out[2];
	/* pipe2 is Linux only; one thread here, so marking afterwards is as good. */
	if (pipe(in) != 0 || pipe(out) != 0)
		return -1;
	for (int fd : {in[0], in[1], out[0], out[1]})
		fcntl(fd, F_SETFD, FD_CLOEXEC);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, in[0], 0);
	posix_spawn_file_actions_adddup2(&fa, out[1], 1);
	char *argv[] = {const_cast<char *>(e.host.c_str()), nullptr};

	auto t0 = std::chrono::steady_clock::now();
	pid_t pid;
	int rc = posix_spawn(&pid, e.host.c_str(), &fa, nullptr, argv, envp);
	posix_spawn_file_actions_destroy(&fa);
	close(in[0]);
	close(out[1]);
	if (rc != 0) {
		close(in[1]);
		close(out[0]);
		return -1;
	}
	bool ok = write_all(in[1], input);
	close(in[1]);
	/* Read exactly one reply frame: a launcher child may hold the pipe open. */
	char buf[4096];
	size_t got = 0, want = 4;
	uint32_t len = 0;
	while (got < want) {
		ssize_t r = read(out[0], buf + got, sizeof buf - got);
		if (r <= 0)
			break;
		got += static_cast<size_t>(r);
		if (want == 4 && got >= 4) {
			memcpy(&len, buf, 4);
			want = 4 + len;
		}
	}
	int status;
	waitpid(pid, &status, 0);
	auto t1 = std::chrono::steady_clock::now();
	close(out[0]);
	if (!ok || got < want || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int
main(int argc, char **argv)
{
	int rounds = argc > 1 ? atoi(argv[1]) : 2000;
	if (rounds <= 0) {
		fprintf(stderr, "usage: host-bench [rounds]\n");
		return 2;
	}

	/* Presence writes land in a scratch home, never the user's. */
	char home_tmpl[] = "/tmp/ravlo-bench-XXXXXX";
	if (mkdtemp(home_tmpl) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	std::string home = home_tmpl;
	std::filesystem::create_directories(home + "/Library/Application Support");

	std::vector<exchange> xs = {
	    {"floor", FLOOR_HOST_PATH, R"({"action":"ping"})", {}, {}},
	    {"ping", HOST_PATH, R"({"action":"ping"})", {}, {}},
	    {"presence", HOST_PATH,
	        R"({"action":"presence","extension_id":"kpbmeghcnjdaflioehmpcgkbdnjaflic","browser_family":"chromium","version":"2.4.1"})",
	        {"HOME=" + home}, {}},
	    /* The recording build: the real launcher is never started here. */
	    {"open", RECORDING_HOST_PATH, R"({"action":"open","url":"https://example.com/v/1"})", {}, {}},
	};

	std::vector<std::vector<std::string>> env_store(xs.size());
	std::vector<std::vector<char *>> envs(xs.size());
	for (size_t i = 0; i < xs.size(); i++) {
		for (char **e = environ; *e != nullptr; e++)
			if (strncmp(*e, "HOME=", 5) != 0 && strncmp(*e, "RAVLO_LAUNCH_", 13) != 0)
				env_store[i].push_back(*e);
		for (const auto &kv : xs[i].env)
			env_store[i].push_back(kv);
		for (auto &s : env_store[i])
			envs[i].push_back(s.data());
		envs[i].push_back(nullptr);
	}

	std::vector<std::string> inputs;
	for (const auto &x : xs)
		inputs.push_back(frame(x.message));
#ifdef __linux__
	/* The launcher that "open" starts outlives its host; adopt it, so it
	 * can be reaped before the next exchange instead of competing with it. */
	prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
	/* A fresh order each round, so no exchange always follows the same one. */
	std::mt19937 rng(12345);
	std::vector<size_t> order(xs.size());
	std::iota(order.begin(), order.end(), 0);
	for (int r = 0; r < rounds; r++) {
		std::shuffle(order.begin(), order.end(), rng);
		for (size_t i : order) {
			double us = run_once(xs[i], inputs[i], envs[i].data());
			if (us < 0) {
				fprintf(stderr, "host-bench: %s exchange failed\n", xs[i].name);
				std::filesystem::remove_all(home);
				return 1;
			}
			xs[i].micros.push_back(us);
			while (waitpid(-1, nullptr, 0) > 0) {
			}
		}
	}
	std::filesystem::remove_all(home);

	double floor_us = median(xs[0].micros);
	printf("%d rounds, median microseconds per exchange (spawn, frame, reply, reap)\n", rounds);
	printf("%-10s %10s %8s\n", "exchange", "median_us", "/floor");
	for (const auto &x : xs) {
		double m = median(x.micros);
		printf("%-10s %10.1f %8.3f\n", x.name, m, m / floor_us);
	}
	return 0;
}
