/*
 * flood-host: a host that never stops talking. It announces a reply of
 * 0xFFFFFFF0 bytes, then writes 1 MiB chunks until its reader goes away,
 * which is what a reader that trusts the length header would wait for.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int
main(void)
{
	static const unsigned char header[4] = {0xf0, 0xff, 0xff, 0xff};
	size_t chunk = 1024 * 1024;
	char *buf = malloc(chunk);

	if (buf == NULL)
		return 1;
	memset(buf, 'x', chunk);
	if (write(1, header, sizeof header) != (ssize_t)sizeof header)
		return 1;
	for (;;)
		if (write(1, buf, chunk) < 0)
			return 0;
}
