/*
 * fault-shim: preloaded into a dynamically linked host to make the calls a
 * healthy machine never fails fail on purpose, one file at a time.
 *
 *   RAVLO_FAIL_FSYNC=TEXT   fsync fails with EIO on a file whose path contains TEXT
 *   RAVLO_FAIL_RENAME=TEXT  rename onto a path containing TEXT fails with EIO and
 *                           changes nothing
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int
matches(const char *variable, const char *path)
{
	const char *text = getenv(variable);
	return text != NULL && *text != '\0' && path != NULL && strstr(path, text) != NULL;
}

int
fsync(int fd)
{
	char link[64], path[4096];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, path, sizeof path - 1);
	if (n > 0) {
		path[n] = '\0';
		if (matches("RAVLO_FAIL_FSYNC", path)) {
			errno = EIO;
			return -1;
		}
	}
	int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
	return real(fd);
}

int
rename(const char *from, const char *to)
{
	if (matches("RAVLO_FAIL_RENAME", to)) {
		errno = EIO;
		return -1;
	}
	int (*real)(const char *, const char *) =
	    (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
	return real(from, to);
}
