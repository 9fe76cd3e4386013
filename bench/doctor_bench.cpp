/*
 * doctor-bench: what `ravlo-bridge doctor --json` costs, the way Ravlo's
 * status panel pays for it, on a healthy home and on the homes that used
 * to hold it: fifteen browsers whose hosts never answer, a host that
 * floods its output, a policy folder of 100 000 files, 40 000 presence
 * records that interrupted hosts left half-written, and a host of 64 MiB
 * that fails, which the doctor reads to know whether it is ours.
 *
 * For each state it prints the median wall time of several runs and the
 * peak resident size (ru_maxrss from wait4: the doctor's own, or that of a
 * child it reaped, whichever is larger), beside the target. A run that
 * outlives the guard is killed and said to be. Nothing here is a test:
 * it passes or fails nothing, it prints figures.
 *
 *   doctor-bench [--bridge PATH] [--runs N] [--timeout SECONDS] [--guard SECONDS] [--only WORD]
 *
 * --only measures just the states whose name holds WORD ("healthy", "policy", "leftovers", "MiB host").
 * The bridge is --bridge, else $RAVLO_BRIDGE_UNDER_BENCH, else the one
 * built beside this program.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct outcome {
	double ms = 0;
	long rss_kib = 0;
	int status = -1;     /* exit status, or 128 + signal */
	bool killed = false; /* the guard ended it */
};

struct state {
	const char *name;
	fs::path home;
	std::vector<std::string> env;  /* besides HOME and PATH */
	bool healthy;                  /* its target is the healthy one */
	std::string staging_error;     /* non-empty: not measured */
};

/* Runs program with argv under env, output discarded; killed by SIGALRM after guard seconds. */
outcome
run(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
    unsigned guard)
{
	std::vector<std::string> argv_s{program};
	argv_s.insert(argv_s.end(), args.begin(), args.end());
	std::vector<char *> argv, envp;
	for (auto &a : argv_s)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	std::vector<std::string> env_s = env;
	for (auto &e : env_s)
		envp.push_back(e.data());
	envp.push_back(nullptr);

	outcome o;
	auto start = std::chrono::steady_clock::now();
	pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		return o;
	}
	if (pid == 0) {
		(void)setpgid(0, 0);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		/* The alarm outlives exec: a run that hangs ends here, not in the bench. */
		alarm(guard);
		execve(program.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	int st = 0;
	struct rusage ru {};
	while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR)
		;
	auto end = std::chrono::steady_clock::now();
	/* Whatever the run left in its group (a host it did not stop) goes with it. */
	(void)kill(-pid, SIGKILL);
	o.ms = std::chrono::duration<double, std::milli>(end - start).count();
	o.rss_kib = ru.ru_maxrss;
	o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	o.killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGALRM;
	return o;
}

std::vector<std::string>
environment_for(const state &s)
{
	std::vector<std::string> env{"HOME=" + s.home.string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
	env.insert(env.end(), s.env.begin(), s.env.end());
	return env;
}

void
write_file(const fs::path &p, const std::string &text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
{
	fs::create_directories(p.parent_path());
	std::ofstream(p, std::ios::binary) << text;
	fs::permissions(p, mode);
}

/* install with the bridge under bench, as a user would have registered the host. */
std::string
install(const std::string &bridge, const state &s, std::vector<std::string> args)
{
	args.insert(args.begin(), {"install", "--layout", "linux"});
	auto o = run(bridge, args, environment_for(s), 60);
	return o.status == 0 ? "" : "install exited " + std::to_string(o.status);
}

const char *const linux_profiles[] = {".config/google-chrome", ".config/google-chrome-beta",
    ".config/google-chrome-unstable", ".config/google-chrome-canary", ".config/chromium", ".config/microsoft-edge",
    ".config/microsoft-edge-beta", ".config/microsoft-edge-dev", ".config/BraveSoftware/Brave-Browser",
    ".config/vivaldi", ".config/vivaldi-snapshot", ".config/opera", ".mozilla", ".librewolf",
    ".local/share/torbrowser/tbb/x86_64/tor-browser_en-US/Browser/TorBrowser/Data/Browser"};
const char *const linux_keys[] = {"chrome", "chrome-beta", "chrome-dev", "chrome-canary", "chromium", "edge",
    "edge-beta", "edge-dev", "brave", "vivaldi", "vivaldi-snapshot", "opera", "firefox", "librewolf", "tor-browser"};

void
stage_healthy(const std::string &bridge, state &s)
{
	for (const char *f : {".config/chromium", ".mozilla", "Library/Application Support/Ravlo"})
		fs::create_directories(s.home / f);
	s.staging_error = install(bridge, s, {"--host", RECORDING_HOST_PATH});
}

void
stage_silent_hosts(const std::string &bridge, state &s)
{
	fs::create_directories(s.home / "Library/Application Support/Ravlo");
	for (const char *f : linux_profiles)
		fs::create_directories(s.home / f);
	for (std::size_t i = 0; i < std::size(linux_keys) && s.staging_error.empty(); i++) {
		auto host = s.home / "hosts" / ("silent-" + std::to_string(i));
		write_file(host, "#!/bin/sh\nexec sleep 1000\n", fs::perms::owner_all);
		s.staging_error = install(bridge, s, {"--browser", linux_keys[i], "--host", host.string()});
	}
}

void
stage_flood(const std::string &bridge, state &s)
{
	for (const char *f : {".config/chromium", "Library/Application Support/Ravlo"})
		fs::create_directories(s.home / f);
	s.staging_error = install(bridge, s, {"--host", FLOOD_HOST_PATH});
}

/* Chrome's four channels share /etc/opt/chrome/policies/managed: a reader per channel reads it four times. */
void
stage_policies(const std::string &bridge, state &s, int files)
{
	for (const char *f : {".config/google-chrome", ".config/google-chrome-beta", ".config/google-chrome-unstable",
	         ".config/google-chrome-canary", ".config/chromium", "Library/Application Support/Ravlo"})
		fs::create_directories(s.home / f);
	auto root = s.home / "policy-root";
	auto folder = root / "etc/opt/chrome/policies/managed";
	fs::create_directories(folder);
	for (int i = 0; i < files; i++) {
		char name[32];
		std::snprintf(name, sizeof name, "p%06d.json", i);
		std::ofstream(folder / name) << "{\"HomepageLocation\":\"https://example.org/" << i << "\"}\n";
	}
	s.env.push_back("RAVLO_POLICY_ROOT=" + root.string());
	s.staging_error = install(bridge, s, {"--host", RECORDING_HOST_PATH});
}

/* Records of hosts long gone (pids past any pid_max), spread over the host's four records. */
void
stage_leftovers(const std::string &bridge, state &s, int count)
{
	const fs::path folder = s.home / "Library/Application Support/Ravlo";
	fs::create_directories(folder);
	fs::create_directories(s.home / ".config/chromium");
	const char *records[] = {"companion-presence.json", "companion-presence-chromium.json",
	    "companion-presence-edge.json", "companion-presence-firefox.json"};
	for (int i = 0; i < count; i++) {
		auto name = folder / (std::string(records[i % 4]) + ".tmp." + std::to_string(900000000 + i));
		int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0) {
			s.staging_error = "cannot create " + name.string() + ": " + std::strerror(errno);
			return;
		}
		close(fd);
	}
	s.staging_error = install(bridge, s, {"--host", RECORDING_HOST_PATH});
}

/*
 * A host that exits 8 at once, 64 MiB long, with our marks at its very
 * end: the doctor reads all of it to say what 8 means.
 */
void
stage_large_host(const std::string &bridge, state &s)
{
	for (const char *f : {".config/chromium", "Library/Application Support/Ravlo"})
		fs::create_directories(s.home / f);
	const std::string marks = "\n# ravlo://browser? com.ravlo.Ravlo\n";
	std::string text = "#!/bin/sh\nexit 8\n";
	text.resize((64u << 20) - marks.size(), '#');
	text += marks;
	auto host = s.home / "hosts/large";
	write_file(host, text, fs::perms::owner_all);
	s.staging_error = install(bridge, s, {"--host", host.string()});
}

double
median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void
usage()
{
	std::fprintf(stderr,
	    "usage: doctor-bench [--bridge PATH] [--runs N] [--timeout SECONDS] [--guard SECONDS] [--only WORD]\n");
	std::exit(64);
}

} // namespace

int
main(int argc, char **argv)
{
	std::string bridge = BRIDGE_PATH;
	if (const char *b = std::getenv("RAVLO_BRIDGE_UNDER_BENCH"); b != nullptr && *b != '\0')
		bridge = b;
	int runs = 3, timeout = 3;
	unsigned guard = 120;
	std::string only;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if (i + 1 >= argc)
			usage();
		if (a == "--bridge")
			bridge = argv[++i];
		else if (a == "--runs")
			runs = std::atoi(argv[++i]);
		else if (a == "--timeout")
			timeout = std::atoi(argv[++i]);
		else if (a == "--only")
			only = argv[++i];
		else if (a == "--guard")
			guard = static_cast<unsigned>(std::atoi(argv[++i]));
		else
			usage();
	}
	if (runs < 1 || timeout < 1 || guard < 1)
		usage();
	/* The healthy run is cheap and noisy: more of them for a steadier median. */
	const int healthy_runs = std::max(runs, 21);

	char tmpl[] = "/tmp/doctor-bench.XXXXXX";
	if (mkdtemp(tmpl) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	const fs::path base = tmpl;
	std::vector<state> states = {
	    {"healthy registered home", base / "healthy", {}, true, ""},
	    {"15 hosts that never answer", base / "silent", {}, false, ""},
	    {"flooding host", base / "flood", {}, false, ""},
	    {"100 000 policy files", base / "policies", {}, false, ""},
	    {"40 000 presence leftovers", base / "leftovers", {}, false, ""},
	    {"a 64 MiB host that fails", base / "large", {}, false, ""},
	};
	auto wanted = [&](const state &s) { return std::string(s.name).find(only) != std::string::npos; };
	if (wanted(states[0]))
		stage_healthy(bridge, states[0]);
	if (wanted(states[1]))
		stage_silent_hosts(bridge, states[1]);
	if (wanted(states[2]))
		stage_flood(bridge, states[2]);
	if (wanted(states[3]))
		stage_policies(bridge, states[3], 100000);
	if (wanted(states[4]))
		stage_leftovers(bridge, states[4], 40000);
	if (wanted(states[5]))
		stage_large_host(bridge, states[5]);

	const double slow_target_ms = timeout * 1000.0 + 1000.0;
	const long memory_target_kib = 64 * 1024;
	std::printf("doctor-bench: %s doctor --json --timeout %d\n", bridge.c_str(), timeout);
	std::printf("median wall time of %d runs (healthy: %d); peak RSS the largest of them\n\n", runs, healthy_runs);
	std::printf("%-28s %12s %11s %7s  %-26s %s\n", "state", "wall", "peak RSS", "status", "target", "met");
	for (const auto &s : states) {
		if (!wanted(s))
			continue;
		if (!s.staging_error.empty()) {
			std::printf("%-28s not measured: %s\n", s.name, s.staging_error.c_str());
			continue;
		}
		std::vector<double> times;
		long rss = 0;
		int status = 0;
		bool killed = false;
		for (int i = 0; i < (s.healthy ? healthy_runs : runs); i++) {
			auto o = run(bridge, {"doctor", "--layout", "linux", "--json", "--timeout", std::to_string(timeout)},
			    environment_for(s), guard);
			times.push_back(o.ms);
			rss = std::max(rss, o.rss_kib);
			status = o.status;
			killed = killed || o.killed;
		}
		double ms = median(times);
		char target[64];
		bool met;
		if (s.healthy) {
			std::snprintf(target, sizeof target, "< 50 ms");
			met = ms < 50;
		} else {
			std::snprintf(target, sizeof target, "< %.0f ms, < 64 MiB", slow_target_ms);
			met = ms < slow_target_ms && rss < memory_target_kib;
		}
		char wall[32];
		if (killed)
			std::snprintf(wall, sizeof wall, "killed >%u s", guard);
		else
			std::snprintf(wall, sizeof wall, "%.1f ms", ms);
		std::printf("%-28s %12s %7.1f MiB %7d  %-26s %s\n", s.name, wall, static_cast<double>(rss) / 1024.0, status, target,
		    met && !killed ? "yes" : "no");
		std::fflush(stdout);
	}
	std::error_code ec;
	fs::remove_all(base, ec);
	return 0;
}
