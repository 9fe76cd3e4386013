/*
 * Reads a host's reply bytes as a browser reads them for a one-shot
 * message: a 4-byte length in native byte order, then that many bytes.
 * The first whole frame is the reply and ends the exchange; a length over
 * what browsers accept ends it at once, before any of the body is read.
 * Bytes in, judgement out: nothing here touches a process, so it can be
 * fuzzed on its own.
 */
#ifndef RAVLO_BRIDGE_HOST_REPLY_H
#define RAVLO_BRIDGE_HOST_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravlo_bridge {

/* Chromium and Firefox both refuse a host's message longer than this. */
inline constexpr std::uint32_t browser_message_limit = 1024 * 1024;

/* The most that is ever read from a host: a header and the largest body. */
inline constexpr std::size_t largest_reply_bytes = 4 + std::size_t{browser_message_limit};

struct reply_reading {
	enum state {
		incomplete,   /* more bytes are needed; `wanted` says how many at most */
		whole,        /* the first frame is complete: `body` */
		oversize,     /* the header announces more than browsers accept */
	} what = incomplete;
	std::uint32_t announced = 0;  /* the header's length, once 4 bytes are in */
	std::size_t wanted = 4;       /* bytes still missing before a judgement */
	std::string_view body;        /* whole: the reply, inside the given bytes */
	std::size_t trailing = 0;     /* whole: bytes given after the first frame */
};

/* What the bytes read so far amount to. */
reply_reading read_reply(std::string_view bytes);

/*
 * A reply to quote in a report: whole when short, else its first bytes
 * (never splitting a UTF-8 sequence) and its size.
 */
std::string quoted_reply(std::string_view body, std::size_t longest = 200);

} // namespace ravlo_bridge

#endif
