/*
 * decode-notification-fuzzer: decode given what the Safari companion
 * posts, "presence:VERSION" or the base64 of a message's JSON, or any other
 * text. Held to: exit 0 with one JSON line, or 65 with a reason.
 */
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bounded_json.h"
#include "commands.h"

using namespace ravlo_bridge;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::ostringstream out, err;
	int status = decode(std::string(reinterpret_cast<const char *>(data), size), out, err);
	if (status == exit_ok) {
		auto line = parse_bounded_json(out.str());
		if (!line || !line->is_object() || !line->contains("kind"))
			std::abort();
	} else if (status != exit_bad_data || err.str().empty()) {
		std::abort();
	}
	return 0;
}
