/*
 * launch-recorder: stands in for the system launcher in test builds of the
 * host. It records its argument vector, NUL-separated, in the file named by
 * RAVLO_LAUNCH_RECORD, written to a temporary name and renamed so a reader
 * never sees half a record. RAVLO_LAUNCH_SLEEP (seconds) makes it slow, as
 * a launcher busy starting an application would be.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	const char *record = getenv("RAVLO_LAUNCH_RECORD");
	const char *delay = getenv("RAVLO_LAUNCH_SLEEP");
	if (delay != NULL)
		sleep((unsigned)atoi(delay));
	if (record == NULL)
		return 0;

	char tmp[4096];
	if (snprintf(tmp, sizeof tmp, "%s.%ld", record, (long)getpid()) >= (int)sizeof tmp)
		return 1;
	FILE *f = fopen(tmp, "wb");
	if (f == NULL)
		return 1;
	for (int i = 0; i < argc; i++)
		fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
	if (fclose(f) != 0 || rename(tmp, record) != 0)
		return 1;
	return 0;
}
