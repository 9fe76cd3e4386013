/*
 * firefox-policy-fuzzer: a policies.json's bytes as the doctor reads them
 * for Firefox. Held to: an entry of the add-on's own, even an empty one,
 * replaces "*", so with one that is empty nothing blocks the add-on, and
 * with one that blocks nativeMessaging alone it is blocked; a block by "*"
 * holds for every id that has no entry of its own.
 */
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bounded_json.h"
#include "firefox_policy.h"

using namespace ravlo_bridge;

namespace {

const std::string ours = "companion@ravlo.com";
const std::string stranger = "nobody-named-this@example.com";

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	(void)judge_firefox_policy_text(text, "/etc/firefox/policies/policies.json", {ours});
	auto document = parse_bounded_json(text);
	if (!document)
		return 0;
	auto by = firefox_blocks_native_messaging(*document, ours);
	if (!document->is_object() || !document->contains("policies") || !(*document)["policies"].is_object())
		return 0;
	auto &settings = (*document)["policies"]["ExtensionSettings"];
	if (!settings.is_object())
		return 0;
	if (by && *by == "ExtensionSettings \"*\"" && !settings.contains(stranger) &&
	    !firefox_blocks_native_messaging(*document, stranger))
		std::abort();
	settings[ours] = nlohmann::json::object();
	if (firefox_blocks_native_messaging(*document, ours))
		std::abort();
	settings.erase("*");
	settings[ours] = {{"blocked_permissions", {"nativeMessaging"}}};
	if (!firefox_blocks_native_messaging(*document, ours))
		std::abort();
	return 0;
}
