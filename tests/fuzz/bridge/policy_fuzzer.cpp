/*
 * policy-fuzzer: a policy file's bytes as the doctor reads them, judged
 * alone and beside a file that blocks every host. Held to: forgiving
 * trailing commas never changes what a strict reader takes of the
 * native-messaging policies, the only ones kept; a later file
 * sets a key whatever an earlier one said, so a file that blocks every host
 * read last blocks unless the allowlist names ours; an allowlist naming
 * our host lifts the "*" block, whatever else the file holds.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bounded_json.h"
#include "manifest.h"
#include "policy.h"

using namespace ravlo_bridge;

namespace {

bool
blocked_by(const std::vector<policy_file> &files)
{
	auto findings = judge_policies(files, host_name);
	return std::any_of(findings.begin(), findings.end(),
	    [](const policy_finding &f) { return f.what == policy_finding::blocked; });
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	auto values = parse_policy_text(text);
	auto strict = parse_bounded_json(text, json_comments::allowed);
	if (strict && strict->is_object()) {
		if (!values)
			std::abort();
		/* What is kept is what a strict reader takes, key for key. */
		for (const char *key : {"NativeMessagingBlocklist", "NativeMessagingAllowlist", "NativeMessagingUserLevelHosts"})
			if (strict->contains(key) != values->contains(key) || (strict->contains(key) && (*strict)[key] != (*values)[key]))
				std::abort();
	}
	if (!values)
		return 0;
	policy_file read{"/etc/opt/chrome/policies/managed/fuzzed.json", std::move(*values)};
	(void)judge_policies({read}, host_name);

	policy_file blocks_all{"/etc/opt/chrome/policies/managed/z.json", {{"NativeMessagingBlocklist", {"*"}}}};
	auto allowed = read.values.find("NativeMessagingAllowlist");
	bool lifts = allowed != read.values.end() && allowed->is_array() &&
	             std::find(allowed->begin(), allowed->end(), host_name) != allowed->end();
	if (blocked_by({read, blocks_all}) == lifts)
		std::abort();
	if (lifts && blocked_by({blocks_all, read}))
		std::abort();
	return 0;
}
