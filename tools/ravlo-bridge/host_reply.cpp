/* A host's reply bytes, judged as a browser judges them. */
#include "host_reply.h"

#include <cstring>

namespace ravlo_bridge {

reply_reading
read_reply(std::string_view bytes)
{
	reply_reading r;
	if (bytes.size() < 4) {
		r.wanted = 4 - bytes.size();
		return r;
	}
	std::memcpy(&r.announced, bytes.data(), sizeof r.announced);
	if (r.announced > browser_message_limit) {
		/* A browser gives up on the header alone: the body is never read. */
		r.what = reply_reading::oversize;
		r.wanted = 0;
		return r;
	}
	std::size_t have = bytes.size() - 4;
	if (have < r.announced) {
		r.wanted = r.announced - have;
		return r;
	}
	r.what = reply_reading::whole;
	r.wanted = 0;
	r.body = bytes.substr(4, r.announced);
	r.trailing = have - r.announced;
	return r;
}

std::string
quoted_reply(std::string_view body, std::size_t longest)
{
	if (body.size() <= longest)
		return std::string(body);
	std::size_t cut = longest;
	/* Back off continuation bytes, so the prefix ends on a whole character. */
	while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
		cut--;
	return std::string(body.substr(0, cut)) + "... (" + std::to_string(body.size()) + " bytes in all)";
}

} // namespace ravlo_bridge
