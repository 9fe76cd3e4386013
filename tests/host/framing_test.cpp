/*
 * Framing: how the host reads its one message and writes its one reply,
 * byte for byte, with the exit status of every framing outcome.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "host_path.h"

using namespace ravlo_test;
using namespace std::chrono_literals;

namespace {

// This is 17 bytes long, the 0x11 in the headers written by hand below; a header of 18 therefore
// declares one byte more than is sent.
const std::string ping = R"({"action":"ping"})";

/* A message of exactly n bytes whose action is "ping". */
std::string
ping_of_size(size_t n)
{
	std::string m = R"({"action":"ping","pad":")";
	// The opening takes 24 bytes and the close 2, so n = 262144 gets 262118 letters of padding. n
	// must be at least 26, or the unsigned subtraction wraps and append throws.
	m.append(n - m.size() - 2, 'p');
	m += "\"}";
	return m;
}

struct framing_case {
	const char *name;
	std::vector<std::string> chunks;
	int status;
	std::string out; /* whole stdout, frame header included */
};

TEST(Framing, EveryOutcome)
{
	const std::string ping_reply = frame(reply_ping);
	const std::string too_large = frame(reply_too_large);
	// Input that ends early gives status 1 in the header or 4 in the body, with no reply. A length
	// outside 1 to 262144 gives 2, even when the whole body follows. The top-bit row declares
	// 0x80000011, which would be negative if read as signed. The last row spells out its reply
	// header instead of using frame(): 0x2b is 43, the 37 fixed characters of the ping reply plus
	// a six-character version, so a version of another length changes it.
	const framing_case cases[] = {
	    {"no input", {}, 1, ""},
	    {"1 header byte", {std::string("\x11", 1)}, 1, ""},
	    {"2 header bytes", {std::string("\x11\x00", 2)}, 1, ""},
	    {"3 header bytes", {std::string("\x11\x00\x00", 3)}, 1, ""},
	    {"length 0", {frame_header(0)}, 2, too_large},
	    {"length 0 followed by a message", {frame_header(0) + ping}, 2, too_large},
	    {"length 262145", {frame_header(262145) + ping_of_size(262145)}, 2, too_large},
	    {"length FF FF FF FF", {std::string("\xff\xff\xff\xff", 4) + ping}, 2, too_large},
	    {"top bit set", {std::string("\x11\x00\x00\x80", 4) + ping}, 2, too_large},
	    {"length 1 (x)", {frame("x")}, 5, frame(reply_unsupported)},
	    {"length 262144", {frame(ping_of_size(262144))}, 0, ping_reply},
	    {"body shorter than declared", {frame_header(18) + ping}, 4, ""},
	    {"header only", {frame_header(18)}, 4, ""},
	    {"trailing bytes ignored", {frame(ping) + frame(R"({"action":"bogus"})") + "junk"}, 0,
	        ping_reply},
	    {"exact ping", {frame(ping)}, 0, std::string("\x2b\x00\x00\x00", 4) + reply_ping},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		run_options o;
		o.chunks = c.chunks;
		// run_host would replace the chunks with a single one, so the host is started directly.
		auto r = run_program(host_path, o);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(printable(r.out), printable(c.out));
		EXPECT_EQ(r.err, "");
	}
}

TEST(Framing, PiecesWithPausesAreAssembled)
{
	const std::string whole = frame(ping);
	struct {
		const char *name;
		std::vector<std::string> chunks;
	} cases[] = {
	    {"header a byte at a time, then the body",
	        {whole.substr(0, 1), whole.substr(1, 1), whole.substr(2, 1), whole.substr(3, 1),
	            whole.substr(4)}},
	    {"header and body split across reads",
	        {whole.substr(0, 3), whole.substr(3, 5), whole.substr(8, 7), whole.substr(15)}},
	    {"body one byte at a time", {}},
	};
	// Fills the row left empty above, found by its index 2, with 21 pieces: 4 of header and 17 of
	// body.
	for (size_t i = 0; i < whole.size(); i++)
		cases[2].chunks.push_back(whole.substr(i, 1));
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		run_options o;
		o.chunks = c.chunks;
		// Without a pause the pipe could join the pieces, and the host might get them all in one
		// read.
		o.pause = 20ms;
		auto r = run_program(host_path, o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(printable(r.out), printable(frame(reply_ping)));
		EXPECT_EQ(r.err, "");
	}
}

TEST(Framing, ArgumentsFromBrowsersAreIgnored)
{
	// Chromium passes the caller's origin, Firefox the manifest's path and the extension's ID. No
	// set may be empty, since args[0] names the trace.
	const std::vector<std::string> argv_sets[] = {
	    {"chrome-extension://kpbmeghcnjdaflioehmpcgkbdnjaflic/"},
	    {"/home/u/.mozilla/native-messaging-hosts/com.ravlo.native_messaging.json",
	        "companion@ravlo.com"},
	    {"--help"},
	};
	for (const auto &args : argv_sets) {
		SCOPED_TRACE(args[0]);
		run_options o;
		o.args = args;
		auto r = run_host(frame(ping), o);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, frame(reply_ping));
		EXPECT_EQ(r.err, "");
	}
}

/*
 * With an address-space limit just above what a small message needs, the
 * largest message's buffer cannot be had: the host must answer
 * "out_of_memory" rather than crash. The limit is found by search, so the
 * test does not depend on the binary's size or the C library's habits.
 */
run_result
run_with_address_limit(const std::string &input, rlim_t limit)
{
	run_options o;
	o.chunks = {input};
	// Set in the child, so the test process keeps its own limit.
	o.in_child = [limit] {
		struct rlimit rl = {limit, limit};
		setrlimit(RLIMIT_AS, &rl);
	};
	return run_program(host_path, o);
}

TEST(Framing, AllocationFailureAnswersOutOfMemory)
{
#if defined(__APPLE__)
	GTEST_SKIP() << "macOS does not enforce RLIMIT_AS, so no address-space limit can make the "
	                "host's allocation fail";
#endif
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer's shadow memory";
#endif
	const std::string small = frame("x");
	// Status 5 is the sign of success in this search: "x" is no known action, so a host that runs
	// properly answers unsupported.
	rlim_t lo = 4096, hi = rlim_t(1) << 30; /* lo fails, hi works */
	ASSERT_EQ(run_with_address_limit(small, hi).status, 5) << "host does not run under 1 GiB";
	while (hi - lo > 4096) {
		// Rounded down to a multiple of 4096; the first middle is 536870912. Both ends stay such
		// multiples, so while they are more than 4096 apart the middle lies strictly between them
		// and the loop ends, after about 18 runs.
		rlim_t mid = (lo + hi) / 2 / 4096 * 4096;
		if (run_with_address_limit(small, mid).status == 5)
			hi = mid;
		else
			lo = mid;
	}
	// The 16 KiB of slack must stay well below the 256 KiB body, or the large message would start
	// to fit too.
	rlim_t limit = hi + 16 * 1024;
	// Shows that the limit alone does not stop the host, so the status 3 below comes from the size
	// of the message.
	auto small_run = run_with_address_limit(small, limit);
	EXPECT_EQ(small_run.status, 5) << "a small message must still be served at the chosen limit";

	auto big = run_with_address_limit(frame(ping_of_size(262144)), limit);
	EXPECT_EQ(big.status, 3);
	EXPECT_EQ(printable(big.out), printable(frame(reply_out_of_memory)));
	EXPECT_EQ(big.err, "");
}

} // namespace
