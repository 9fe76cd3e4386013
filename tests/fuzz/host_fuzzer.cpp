/*
 * host-fuzzer: the host's whole input handling under libFuzzer. Each input
 * is given to the host as its standard input, exactly as a browser would
 * write it (framing included), and what comes back is held to the host's
 * contract:
 *
 *   - the exit status is one of 0 to 8;
 *   - statuses 1 and 4 write nothing, every other status writes exactly one
 *     frame whose body is the reply of that status;
 *   - after a recorded presence the presence file holds one whole record
 *     and no temporary file is left beside it.
 *
 * The host's source is compiled into this program with its entry renamed:
 * the shipped program stays one file whose only external symbol is main.
 * The launcher does not exist, so the hand-off's child ends at once.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define RAVLO_LAUNCHER "/nonexistent/ravlo-fuzz-launcher"
#define main ravlo_host_main
#include "ravlo-native-messaging.cpp"
#undef main

namespace {

std::string support_dir;

std::string
slurp(int fd)
{
	std::string s;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;)
		s.append(buf, static_cast<size_t>(r));
	return s;
}

std::string
framed(const char *reply)
{
	uint32_t n = static_cast<uint32_t>(strlen(reply));
	return std::string(reinterpret_cast<const char *>(&n), 4) + reply;
}

const char *
reply_for(int status, const std::string &out)
{
	switch (status) {
	case 0:
		for (const char *r : {reply_ping, reply_presence_ok, reply_launched})
			if (out == framed(r))
				return r;
		return nullptr;
	case 2: return reply_too_large;
	case 3: return reply_out_of_memory;
	case 5: return reply_unsupported;
	case 6: return reply_encode_failed;
	case 7: return reply_launch_failed;
	case 8: return reply_presence_failed;
	default: return nullptr;
	}
}

void
check_presence_dir()
{
	DIR *d = opendir(support_dir.c_str());
	if (d == nullptr)
		return;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		std::string name = e->d_name;
		if (name.find(".tmp.") != std::string::npos) {
			fprintf(stderr, "temporary file left: %s\n", name.c_str());
			abort();
		}
		if (name.rfind("companion-presence", 0) != 0)
			continue;
		FILE *f = fopen((support_dir + "/" + name).c_str(), "rb");
		std::string rec;
		char buf[4096];
		for (size_t r; (r = fread(buf, 1, sizeof buf, f)) > 0;)
			rec.append(buf, r);
		fclose(f);
		if (rec.rfind("{\"last_seen_unix\":", 0) != 0 || rec.size() < 3 ||
		    rec.compare(rec.size() - 2, 2, "}\n") != 0) {
			fprintf(stderr, "presence record not whole: %s\n", name.c_str());
			abort();
		}
	}
	closedir(d);
}

} // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
	/* Presence lands on a memory file system when there is one: fsync there is cheap. */
	const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
	std::string home = std::string(base) + "/ravlo-fuzz-XXXXXX";
	if (mkdtemp(home.data()) == nullptr)
		abort();
	mkdir((home + "/Library").c_str(), 0755);
	mkdir((home + "/Library/Application Support").c_str(), 0755);
	setenv("HOME", home.c_str(), 1);
	support_dir = home + "/Library/Application Support/Ravlo";
	return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int in = memfd_create("stdin", 0);
	int out = memfd_create("stdout", 0);
	if (in < 0 || out < 0 || write(in, data, size) != static_cast<ssize_t>(size))
		abort();
	lseek(in, 0, SEEK_SET);
	int saved_in = dup(0), saved_out = dup(1);
	dup2(in, 0);
	dup2(out, 1);

	int status = ravlo_host_main();

	dup2(saved_in, 0);
	dup2(saved_out, 1);
	close(saved_in);
	close(saved_out);
	close(in);
	while (waitpid(-1, nullptr, 0) > 0) {
	}

	std::string got = slurp(out);
	close(out);
	if (status < 0 || status > 8) {
		fprintf(stderr, "exit status %d out of range\n", status);
		abort();
	}
	if (status == 1 || status == 4) {
		if (!got.empty()) {
			fprintf(stderr, "status %d wrote a reply\n", status);
			abort();
		}
	} else {
		const char *want = reply_for(status, got);
		if (want == nullptr || got != framed(want)) {
			fprintf(stderr, "status %d with a reply of %zu bytes that is not its own\n", status,
			    got.size());
			abort();
		}
	}
	check_presence_dir();
	return 0;
}
