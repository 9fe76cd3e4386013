/*
 * Entry of the Safari companion's test programs: makes every run hermetic.
 *
 * GNUstep's distributed notifications go through a gdnc daemon found by
 * name in GNUstep's temporary directory, which it takes from TEMP once, at
 * process start. So the program first runs as a small supervisor: it makes
 * a private directory, starts itself again with TEMP and HOME pointing
 * there, and waits. The gdnc that the tests start on demand is then theirs
 * alone, and two test processes never see each other's notifications.
 *
 * The supervisor is a child subreaper, so that gdnc, which detaches itself,
 * is re-parented to it; once the tests exit it stops every such leftover,
 * so no daemon outlives the run or holds CTest's output pipes, and removes
 * the directory. It exits with the tests' status.
 *
 * Under LeakSanitizer, GNUstep's runtime and Foundation keep allocations of
 * their own until exit (class tables, caches, the library's singletons);
 * they are suppressed here for the test programs, and through LSAN_OPTIONS
 * for the programs the tests start.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

/* Set in the tests' own process: the private directory it runs in. */
static const char private_dir_variable[] = "RAVLO_SAFARI_TEST_DIR";

static const char lsan_suppressions[] = "leak:libobjc.so\nleak:libgnustep-base.so\n";

extern "C" const char *__lsan_default_suppressions(void);
extern "C" const char *__lsan_default_suppressions(void)
{
	return lsan_suppressions;
}

/* How long a leftover daemon gets to stop on SIGTERM before SIGKILL. */
static const int term_grace_ms = 2000;

static int status_of(int wait_status)
{
	if (WIFEXITED(wait_status))
		return WEXITSTATUS(wait_status);
	if (WIFSIGNALED(wait_status))
		return 128 + WTERMSIG(wait_status);
	return 1;
}

/* Our remaining children: whatever the tests left behind and the kernel
 * handed to us as subreaper. */
static std::vector<pid_t> children_of(pid_t parent)
{
	std::vector<pid_t> found;
	DIR *proc = opendir("/proc");
	if (proc == NULL)
		return found;
	struct dirent *entry;
	while ((entry = readdir(proc)) != NULL) {
		char *end;
		long pid = strtol(entry->d_name, &end, 10);
		if (*end != '\0' || pid <= 0)
			continue;
		std::string path = std::string("/proc/") + entry->d_name + "/stat";
		FILE *stat = fopen(path.c_str(), "r");
		if (stat == NULL)
			continue;
		/* pid (comm) state ppid: comm may hold spaces and parentheses,
		 * so read from the last ')'. */
		char line[1024];
		size_t n = fread(line, 1, sizeof line - 1, stat);
		fclose(stat);
		line[n] = '\0';
		char *close = strrchr(line, ')');
		char state;
		long ppid;
		if (close != NULL && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
			found.push_back(static_cast<pid_t>(pid));
	}
	closedir(proc);
	return found;
}

static void stop_leftovers()
{
	std::vector<pid_t> leftovers = children_of(getpid());
	for (pid_t pid : leftovers)
		kill(pid, SIGTERM);
	for (int waited_ms = 0; !leftovers.empty(); waited_ms += 10) {
		std::vector<pid_t> still;
		for (pid_t pid : leftovers)
			if (waitpid(pid, NULL, WNOHANG) == 0)
				still.push_back(pid);
		leftovers = still;
		if (waited_ms >= term_grace_ms) {
			for (pid_t pid : leftovers) {
				kill(pid, SIGKILL);
				waitpid(pid, NULL, 0);
			}
			break;
		}
		struct timespec pause = {0, 10 * 1000 * 1000};
		nanosleep(&pause, NULL);
	}
}

static int supervise(char **argv)
{
	std::string pattern = (std::filesystem::temp_directory_path() / "ravlo-safari-XXXXXX").string();
	std::vector<char> dir(pattern.begin(), pattern.end());
	dir.push_back('\0');
	if (mkdtemp(dir.data()) == NULL) {
		perror("mkdtemp");
		return 1;
	}
	prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

	std::string suppressions = std::string(dir.data()) + "/lsan.supp";
	FILE *file = fopen(suppressions.c_str(), "w");
	if (file != NULL) {
		fputs(lsan_suppressions, file);
		fclose(file);
	}
	const char *lsan_options = getenv("LSAN_OPTIONS");
	std::string child_lsan_options = (lsan_options != NULL ? std::string(lsan_options) + ":" : std::string())
		+ "suppressions=" + suppressions;

	pid_t tests = fork();
	if (tests < 0) {
		perror("fork");
		return 1;
	}
	if (tests == 0) {
		setenv(private_dir_variable, dir.data(), 1);
		setenv("TEMP", dir.data(), 1);
		setenv("HOME", dir.data(), 1);
		setenv("LSAN_OPTIONS", child_lsan_options.c_str(), 1);
		execv("/proc/self/exe", argv);
		perror("execv");
		_exit(127);
	}

	int wait_status = 0;
	while (waitpid(tests, &wait_status, 0) < 0 && errno == EINTR)
		continue;
	stop_leftovers();
	std::error_code ignored;
	std::filesystem::remove_all(dir.data(), ignored);
	return status_of(wait_status);
}

int main(int argc, char **argv)
{
	if (getenv(private_dir_variable) == NULL)
		return supervise(argv);

	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	testing::InitGoogleTest(&argc, argv);
	int status = RUN_ALL_TESTS();
	[pool release];
	return status;
}
