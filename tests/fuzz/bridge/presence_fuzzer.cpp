/*
 * presence-fuzzer: a presence record's bytes as the doctor reads them. The
 * host embeds the companion's message as sent, so any bytes may stand in a
 * record. Held to: a record is read, or refused with a reason.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "presence_record.h"

using namespace ravlo_bridge;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string why;
	auto record = read_presence_record(std::string_view(reinterpret_cast<const char *>(data), size), why);
	if (!record && why.empty())
		std::abort();
	return 0;
}
