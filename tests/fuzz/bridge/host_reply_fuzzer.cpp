/*
 * host-reply-fuzzer: the reader of a host's reply bytes under libFuzzer.
 * Each input is what a host wrote. It is read the way the tool reads a
 * host (never more than the reader asks for, in pieces of any size), and
 * what comes back is held to the reader's contract:
 *
 *   - fewer than 4 bytes are never judged;
 *   - a header over the browsers' limit is judged on the header alone;
 *   - a whole frame's body is exactly the announced bytes after the header,
 *     and nothing beyond what the reader asked for is ever read;
 *   - the judgement of the bytes read equals that of all the bytes;
 *   - a quoted reply is a prefix of it that ends on a whole UTF-8
 *     character, followed by its size when cut.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host_reply.h"

using ravlo_bridge::read_reply;
using ravlo_bridge::reply_reading;

namespace {

void
require(bool holds)
{
	if (!holds)
		std::abort();
}

void
check_one(std::string_view bytes, const reply_reading &r)
{
	if (bytes.size() < 4) {
		require(r.what == reply_reading::incomplete && r.wanted == 4 - bytes.size());
		return;
	}
	std::uint32_t n;
	std::memcpy(&n, bytes.data(), 4);
	require(r.announced == n);
	if (n > ravlo_bridge::browser_message_limit) {
		require(r.what == reply_reading::oversize && r.wanted == 0);
	} else if (bytes.size() - 4 < n) {
		require(r.what == reply_reading::incomplete && r.wanted == n - (bytes.size() - 4));
	} else {
		require(r.what == reply_reading::whole && r.wanted == 0);
		require(r.body.data() == bytes.data() + 4 && r.body.size() == n);
		require(r.trailing == bytes.size() - 4 - n);
	}
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string_view all(reinterpret_cast<const char *>(data), size);
	auto whole = read_reply(all);
	check_one(all, whole);

	/* As the tool reads a pipe: at most what is wanted, in pieces the input's own bytes choose. */
	std::string got;
	std::size_t at = 0, step = 0;
	reply_reading r = read_reply(got);
	while (r.what == reply_reading::incomplete && at < size) {
		std::size_t piece = 1 + (data[step++ % size] % 7);
		std::size_t take = std::min({piece, r.wanted, size - at});
		got.append(all.substr(at, take));
		at += take;
		r = read_reply(got);
		check_one(got, r);
		require(got.size() <= ravlo_bridge::largest_reply_bytes);
	}
	if (r.what != reply_reading::incomplete) {
		require(r.what == whole.what && r.announced == whole.announced);
		require(r.trailing == 0);
		if (r.what == reply_reading::whole)
			require(r.body == whole.body);
	} else {
		require(whole.what == reply_reading::incomplete && at == size);
	}

	if (whole.what == reply_reading::whole) {
		std::string q = ravlo_bridge::quoted_reply(whole.body, 16);
		if (whole.body.size() <= 16) {
			require(q == whole.body);
		} else {
			/* The body may hold the same words: the size is what ends the quote. */
			const std::string size_said = "... (" + std::to_string(whole.body.size()) + " bytes in all)";
			require(q.size() >= size_said.size() && q.size() - size_said.size() <= 16);
			auto cut = q.size() - size_said.size();
			require(q.substr(cut) == size_said);
			require(whole.body.substr(0, cut) == std::string_view(q).substr(0, cut));
			require(cut == 0 || (static_cast<unsigned char>(whole.body[cut]) & 0xC0) != 0x80);
		}
	}
	return 0;
}
