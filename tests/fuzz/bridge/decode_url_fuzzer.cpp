/*
 * decode-url-fuzzer: decode given a ravlo://browser URL, as pasted from a
 * log; each input is what follows the scheme and host. Held to: exit 0
 * with one JSON line whose message is an object, or 65 with a reason.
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
	int status = decode("ravlo://browser" + std::string(reinterpret_cast<const char *>(data), size), out, err);
	if (status == exit_ok) {
		auto line = parse_bounded_json(out.str());
		if (!line || !line->is_object() || !(*line)["message"].is_object())
			std::abort();
	} else if (status != exit_bad_data || err.str().empty()) {
		std::abort();
	}
	return 0;
}
