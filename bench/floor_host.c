/*
 * floor-host: the least a native-messaging host can do. It reads one frame
 * and writes a fixed reply, nothing else; the benchmark measures the real
 * host against it to see what our own work costs on top of a process start.
 */
#include <stdint.h>
#include <unistd.h>

static const char reply[] = "{\"ok\":true,\"app\":\"Ravlo\",\"bridge\":\"0.1.10\"}";

int
main(void)
{
	uint32_t n;
	char body[4096];
	if (read(0, &n, 4) != 4)
		return 1;
	/* The body is read and dropped: the floor keeps nothing. */
	for (uint32_t got = 0; got < n;) {
		uint32_t want = n - got < sizeof body ? n - got : (uint32_t)sizeof body;
		ssize_t r = read(0, body, want);
		if (r <= 0)
			return 4;
		got += (uint32_t)r;
	}
	uint32_t len = sizeof reply - 1;
	char out[4 + sizeof reply - 1];
	for (int i = 0; i < 4; i++)
		out[i] = ((char *)&len)[i];
	for (uint32_t i = 0; i < len; i++)
		out[4 + i] = reply[i];
	return write(1, out, sizeof out) == (ssize_t)sizeof out ? 0 : 1;
}
