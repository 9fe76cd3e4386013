/*
 * policy-fuzzer: a policy file's bytes as the doctor reads them, judged
 * alone and beside a file that blocks every host. Held to: an allowlist
 * that names our host lifts the "*" block, whatever else the file holds.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "manifest.h"
#include "policy.h"

using namespace ravlo_bridge;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	auto values = parse_policy_text(text);
	if (!values)
		return 0;
	policy_file read{"/etc/opt/chrome/policies/managed/fuzzed.json", std::move(*values)};
	(void)judge_policies({read}, host_name);

	policy_file blocks_all{"/etc/opt/chrome/policies/managed/a.json", {{"NativeMessagingBlocklist", {"*"}}}};
	auto allowed = read.values.find("NativeMessagingAllowlist");
	bool lifts = allowed != read.values.end() && allowed->is_array() &&
	             std::find(allowed->begin(), allowed->end(), host_name) != allowed->end();
	bool blocked = false;
	for (const auto &f : judge_policies({blocks_all, read}, host_name))
		blocked = blocked || f.what == policy_finding::blocked;
	auto by_name = read.values.find("NativeMessagingBlocklist");
	bool named = by_name != read.values.end() && by_name->is_array() &&
	             std::find(by_name->begin(), by_name->end(), host_name) != by_name->end();
	if (lifts && !named && blocked)
		std::abort();
	return 0;
}
