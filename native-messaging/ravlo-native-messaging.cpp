/*
 * ravlo-native-messaging: the native-messaging host that Chromium-family
 * browsers and Firefox start for each message of the Ravlo companion
 * extension.
 *
 * One run serves one message. It reads a frame (a 4-byte length in native
 * byte order, then that many bytes of JSON text) from standard input, picks
 * the work by the message's "action", writes at most one framed reply to
 * standard output and exits with a status that names the outcome:
 *
 *   0 success                       5 no recognised action
 *   1 header not read completely    6 payload encoding failed
 *   2 length 0 or over 256 KiB      7 launcher process not created
 *   3 out of memory                 8 presence file not written
 *   4 body not read completely
 *
 * "ping" answers at once; "presence" replaces the presence files in the
 * application's support folder; "open" and "download_best" hand the whole
 * message to the application as a base64url URL opened by the system's
 * launcher. The host reads no configuration and ignores its arguments
 * (browsers pass the caller's origin, or a manifest path and add-on id).
 *
 * A browser pays for a process start per message, so the program is kept at
 * the floor of the process model: no iostreams, no static constructors, no
 * exceptions, no threads, nothing written to standard error. JSON is not
 * parsed; the few values needed are found by a strict raw-text scan.
 */

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "ravlo_app.h"

/* The shipped launcher; test builds point it at a recorder of argv. */
#ifndef RAVLO_LAUNCHER
#define RAVLO_LAUNCHER "/usr/bin/open"
#endif

#define RAVLO_BRIDGE_VERSION "0.1.10"

namespace {

constexpr uint32_t max_message_len = 262144; /* 256 KiB, inclusive */
constexpr size_t path_cap = 1024;
constexpr size_t quoted_key_cap = 128;
constexpr size_t extension_id_cap = 192;
constexpr size_t family_cap = 32;

constexpr int exit_ok = 0;
constexpr int exit_no_header = 1;
constexpr int exit_too_large = 2;
constexpr int exit_out_of_memory = 3;
constexpr int exit_no_body = 4;
constexpr int exit_unsupported = 5;
constexpr int exit_encode_failed = 6;
constexpr int exit_launch_failed = 7;
constexpr int exit_presence_failed = 8;

constexpr char reply_too_large[] = R"({"ok":false,"error":"message_too_large"})";
constexpr char reply_out_of_memory[] = R"({"ok":false,"error":"out_of_memory"})";
constexpr char reply_unsupported[] = R"({"ok":false,"error":"unsupported_action"})";
constexpr char reply_ping[] =
    R"({"ok":true,"app":")" RAVLO_APP_NAME R"(","bridge":")" RAVLO_BRIDGE_VERSION R"("})";
constexpr char reply_presence_ok[] =
    R"({"ok":true,"presence_recorded":true,"bridge":")" RAVLO_BRIDGE_VERSION R"("})";
constexpr char reply_presence_failed[] = R"({"ok":false,"error":"presence_write_failed"})";
constexpr char reply_launched[] = R"({"ok":true,"launched":true})";
constexpr char reply_encode_failed[] = R"({"ok":false,"error":"encode_failed"})";
constexpr char reply_launch_failed[] = R"({"ok":false,"error":"launch_failed"})";

/* The companion's id in Chromium browsers, and in Edge (which selects "edge"). */
constexpr char default_extension_id[] = "kpbmeghcnjdaflioehmpcgkbdnjaflic";
constexpr char edge_extension_id[] = "hgmpbocjkaenfidlmhbgpkcoejnadfil";

constexpr char url_prefix[] = "ravlo://browser?payload=";
constexpr size_t url_prefix_len = sizeof url_prefix - 1;

/* Heap bytes from malloc, released on every path by scope. */
struct free_deleter {
	void operator()(void *p) const noexcept { free(p); }
};
using heap_bytes = std::unique_ptr<char[], free_deleter>;

/* A stdio stream closed by scope unless closed (and checked) by hand. */
struct fclose_deleter {
	void operator()(FILE *f) const noexcept { fclose(f); }
};
using file_handle = std::unique_ptr<FILE, fclose_deleter>;

/* Exactly JSON's whitespace; locale-independent, and never a byte >= 0x80. */
int
is_json_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *
skip_json_space(const char *p)
{
	while (is_json_space(static_cast<unsigned char>(*p)))
		p++;
	return p;
}

/*
 * Reads exactly n bytes. Any read that returns 0 or less ends the attempt:
 * a browser that closes its end or a broken pipe are the same to us.
 */
int
read_all(int fd, void *buf, size_t n)
{
	auto *p = static_cast<unsigned char *>(buf);
	while (n > 0) {
		ssize_t r = read(fd, p, n);
		if (r <= 0)
			return 0;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return 1;
}

/* Writes n bytes, stopping silently at the first write that returns 0 or less. */
void
write_all(int fd, const void *buf, size_t n)
{
	const auto *p = static_cast<const unsigned char *>(buf);
	while (n > 0) {
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			return;
		p += w;
		n -= static_cast<size_t>(w);
	}
}

/*
 * Writes one reply frame. The body is attempted even if the header fell
 * short, and a failed write stays invisible: the exit status still tells
 * the outcome.
 */
void
send_json(const char *text)
{
	uint32_t len = static_cast<uint32_t>(strlen(text));
	write_all(1, &len, sizeof len);
	write_all(1, text, len);
	fsync(1);
}

/*
 * 1 if the string after the first quoted "action" and the next colon is
 * exactly name. A plain substring search: nesting and escapes are ignored,
 * so an escaped value never matches.
 */
int
json_action_is(const char *text, const char *name)
{
	const char *p = strstr(text, "\"action\"");
	if (p == nullptr)
		return 0;
	p = strchr(p, ':');
	if (p == nullptr)
		return 0;
	p = skip_json_space(p + 1);
	if (*p != '"')
		return 0;
	p++;
	size_t len = strlen(name);
	return strncmp(p, name, len) == 0 && p[len] == '"';
}

/*
 * Copies the plain string value of the first quoted key into out (at most
 * cap - 1 bytes and a NUL). Empty, escaped, control-character or oversize
 * values fail; out is then unspecified.
 */
int
extract_json_string(const char *text, const char *key, char *out, size_t cap)
{
	if (key == nullptr || out == nullptr)
		return 0;
	char quoted[quoted_key_cap];
	int qlen = snprintf(quoted, sizeof quoted, "\"%s\"", key);
	if (qlen < 0 || static_cast<size_t>(qlen) >= sizeof quoted)
		return 0;
	const char *p = strstr(text, quoted);
	if (p == nullptr)
		return 0;
	p = strchr(p + qlen, ':');
	if (p == nullptr)
		return 0;
	p = skip_json_space(p + 1);
	if (*p != '"')
		return 0;
	p++;

	size_t limit = cap < 2 ? 0 : cap - 1;
	size_t count = 0;
	for (;; p++) {
		auto c = static_cast<unsigned char>(*p);
		if (c == '\0' || c == '\\' || c < 0x20)
			return 0;
		if (c == '"')
			break;
		if (count == limit)
			return 0;
		out[count++] = static_cast<char>(c);
	}
	if (count == 0)
		return 0;
	out[count] = '\0';
	return 1;
}

int
is_extension_id_char(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '@' || c == '_' || c == '{' || c == '}' || c == '-' || c == '.';
}

int
is_extension_id(const char *s)
{
	for (; *s != '\0'; s++)
		if (!is_extension_id_char(static_cast<unsigned char>(*s)))
			return 0;
	return 1;
}

/* Takes snprintf's result for a path buffer: 0 when the path did not fit. */
int
path_fits(int n)
{
	return n >= 0 && static_cast<size_t>(n) < path_cap;
}

/*
 * Replaces path with one presence record: written to a temporary file named
 * by our process id, synced, then renamed over the old record, so a reader
 * sees the previous whole record or the new one. The temporary file is
 * removed on every failure after it was created.
 */
int
write_presence_file(const char *path, const char *message, const char *extension_id)
{
	char tmp[path_cap];
	if (!path_fits(snprintf(tmp, sizeof tmp, "%s.tmp.%ld", path, static_cast<long>(getpid()))))
		return 0;
	file_handle f(fopen(tmp, "w"));
	if (!f)
		return 0;
	int n = fprintf(f.get(),
	    "{\"last_seen_unix\":%lld,\"extension_id\":\"%s\",\"bridge_version\":\"%s\",\"message\":%s}\n",
	    static_cast<long long>(time(nullptr)), extension_id, RAVLO_BRIDGE_VERSION, message);
	/*
	 * A flush that fails (a full disk) may drop the buffered tail; without
	 * this check a truncated record would be renamed over a good one.
	 */
	int flushed = n > 0 && fflush(f.get()) == 0;
	int synced = flushed && fsync(fileno(f.get())) == 0;
	int closed = fclose(f.release()) == 0;
	if (!synced || !closed || rename(tmp, path) != 0) {
		unlink(tmp);
		return 0;
	}
	return 1;
}

/*
 * Records that the companion is installed: the generic presence file, and
 * the file of the browser family when one is known. The family file is
 * written even when the generic one failed; success needs both.
 */
int
record_presence(const char *message)
{
	const char *home = getenv("HOME");
	if (home == nullptr || *home == '\0')
		return 0;
	char dir[path_cap];
	if (!path_fits(snprintf(dir, sizeof dir, "%s/Library/Application Support/" RAVLO_APP_NAME, home)))
		return 0;
	/* EEXIST is accepted whatever the entry is; a file there fails later. */
	if (mkdir(dir, 0755) != 0 && errno != EEXIST)
		return 0;
	char generic[path_cap];
	if (!path_fits(snprintf(generic, sizeof generic, "%s/companion-presence.json", dir)))
		return 0;

	char extension_id[extension_id_cap];
	if (!extract_json_string(message, "extension_id", extension_id, sizeof extension_id) ||
	    !is_extension_id(extension_id))
		memcpy(extension_id, default_extension_id, sizeof default_extension_id);

	int ok = write_presence_file(generic, message, extension_id);

	const char *family = nullptr;
	char requested[family_cap];
	if (strcmp(extension_id, edge_extension_id) == 0)
		family = "edge";
	else if (extract_json_string(message, "browser_family", requested, sizeof requested) &&
	         (strcmp(requested, "chromium") == 0 || strcmp(requested, "edge") == 0 ||
	          strcmp(requested, "firefox") == 0))
		family = requested;

	char family_path[path_cap];
	if (family != nullptr &&
	    path_fits(snprintf(family_path, sizeof family_path, "%s/companion-presence-%s.json", dir, family)))
		ok = write_presence_file(family_path, message, extension_id) && ok;
	return ok;
}

/* RFC 4648 base64url without padding or line breaks; null when out of memory. */
heap_bytes
base64url_encode(const unsigned char *data, size_t n)
{
	static const char alphabet[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
	heap_bytes out(static_cast<char *>(malloc((n + 2) / 3 * 4 + 1)));
	if (!out)
		return out;
	char *o = out.get();
	size_t i = 0;
	for (; n - i >= 3; i += 3) {
		unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
		*o++ = alphabet[b0 >> 2];
		*o++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
		*o++ = alphabet[((b1 & 15) << 2) | (b2 >> 6)];
		*o++ = alphabet[b2 & 63];
	}
	if (n - i == 2) {
		unsigned b0 = data[i], b1 = data[i + 1];
		*o++ = alphabet[b0 >> 2];
		*o++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
		*o++ = alphabet[(b1 & 15) << 2];
	} else if (n - i == 1) {
		unsigned b0 = data[i];
		*o++ = alphabet[b0 >> 2];
		*o++ = alphabet[(b0 & 3) << 4];
	}
	*o = '\0';
	return out;
}

/*
 * Starts the launcher on the application's URL and does not wait for it:
 * 1 once the child exists. The child only replaces itself; if that fails it
 * leaves at once, running no exit handlers and flushing nothing of ours.
 */
int
launch_ravlo(const char *encoded)
{
	size_t len = strlen(encoded);
	heap_bytes url(static_cast<char *>(malloc(len + url_prefix_len + 1)));
	if (!url)
		return 0;
	memcpy(url.get(), url_prefix, url_prefix_len);
	memcpy(url.get() + url_prefix_len, encoded, len + 1);

	pid_t pid = fork();
	if (pid < 0)
		return 0;
	if (pid == 0) {
		execl(RAVLO_LAUNCHER, "open", "-g", "-b", RAVLO_APP_BUNDLE_ID, url.get(),
		    static_cast<char *>(nullptr));
		_exit(127);
	}
	return 1;
}

} // namespace

int
main()
{
	uint32_t n;
	if (!read_all(0, &n, sizeof n))
		return exit_no_header;
	if (n == 0 || n > max_message_len) {
		send_json(reply_too_large);
		return exit_too_large;
	}
	heap_bytes message(static_cast<char *>(malloc(static_cast<size_t>(n) + 1)));
	if (!message) {
		send_json(reply_out_of_memory);
		return exit_out_of_memory;
	}
	if (!read_all(0, message.get(), n))
		return exit_no_body;
	message[n] = '\0';

	if (json_action_is(message.get(), RAVLO_ACTION_PRESENCE)) {
		if (!record_presence(message.get())) {
			send_json(reply_presence_failed);
			return exit_presence_failed;
		}
		send_json(reply_presence_ok);
		return exit_ok;
	}
	if (json_action_is(message.get(), RAVLO_ACTION_PING)) {
		send_json(reply_ping);
		return exit_ok;
	}
	if (json_action_is(message.get(), RAVLO_ACTION_OPEN) ||
	    json_action_is(message.get(), RAVLO_ACTION_DOWNLOAD_BEST)) {
		/* Every framed byte travels, even past an embedded NUL. */
		heap_bytes encoded = base64url_encode(
		    reinterpret_cast<const unsigned char *>(message.get()), n);
		message.reset();
		if (!encoded) {
			send_json(reply_encode_failed);
			return exit_encode_failed;
		}
		int launched = launch_ravlo(encoded.get());
		encoded.reset();
		if (!launched) {
			send_json(reply_launch_failed);
			return exit_launch_failed;
		}
		send_json(reply_launched);
		return exit_ok;
	}
	send_json(reply_unsupported);
	return exit_unsupported;
}
