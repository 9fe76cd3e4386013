/*
 * Firefox's enterprise policies as they touch our add-on: how an
 * ExtensionSettings policy resolves for an add-on id (an entry of its own
 * replaces "*"; its allowed_permissions lift its own blocks; a "*" that
 * breaks the schema drops the policy, a broken entry of the id drops only
 * itself), and which policies.json Firefox reads, through the doctor's
 * Firefox section with the files staged below RAVLO_POLICY_ROOT.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bridge_tool.h"
#include "firefox_policy.h"
#include "manifest.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Taken from the tool's own constant, so the rows follow if the default id changes.
const std::string our_addon = ravlo_bridge::default_firefox_extension_id;

// One ExtensionSettings value and the verdict expected for our_addon. The value is kept as text so
// that a row can also hold a setting that is itself a JSON string.
struct settings_case {
	const char *name;
	std::string extension_settings;   /* the ExtensionSettings value, as JSON */
	std::string blocked_by;           /* the entry named; empty: nothing blocks */
};

void
PrintTo(const settings_case &c, std::ostream *os)
{
	*os << c.name;
}

class ExtensionSettingsResolution : public testing::TestWithParam<settings_case> {};

TEST_P(ExtensionSettingsResolution, BlocksAsFirefoxDoes)
{
	const auto &c = GetParam();
	// This parse throws on bad text, so each row must be valid JSON in itself. Even the row whose
	// string is not JSON is a well-formed string with broken text inside, and it reaches the
	// resolver as a string.
	auto settings = json::parse(c.extension_settings);
	// The setting is wrapped as policies.json holds it, under "policies".
	json document{{"policies", {{"ExtensionSettings", settings}}}};
	auto by = ravlo_bridge::firefox_blocks_native_messaging(document, our_addon);
	// No blocking entry comes back as an empty optional, which value_or turns into the empty
	// string the rows use for it.
	EXPECT_EQ(by.value_or(""), c.blocked_by) << c.extension_settings;
}

// The exact words that name the blocking entry, so a row tells a block by "*" from one by our own
// id.
const std::string star = "ExtensionSettings \"*\"";
const std::string own = "ExtensionSettings \"" + our_addon + "\"";

// The raw strings break off inside the quotes to let the id in: {" then our_addon then ": {...}.
// Where a row has both entries, its verdict shows which one held: with "*" blocking and {} for our
// id the result is empty, because our entry replaces "*" whole and blocks nothing. The rows built
// with json(...).dump() quote and escape their text, which makes the setting a string.
const settings_case settings_cases[] = {
    {"a_block_for_every_add_on_blocks_ours", R"({"*": {"blocked_permissions": ["nativeMessaging"]}})", star},
    {"a_block_for_our_id_blocks_ours", R"({")" + our_addon + R"(": {"blocked_permissions": ["nativeMessaging"]}})", own},
    {"a_block_for_another_id_leaves_ours",
        R"({"other@example.com": {"blocked_permissions": ["nativeMessaging"]}})", ""},
    {"other_permissions_blocked_leave_native_messaging", R"({"*": {"blocked_permissions": ["tabs", "history"]}})",
        ""},
    {"permission_names_are_matched_exactly", R"({"*": {"blocked_permissions": ["nativemessaging"]}})", ""},
    {"an_empty_entry_for_our_id_replaces_every_add_ons",
        R"({"*": {"blocked_permissions": ["nativeMessaging"]}, ")" + our_addon + R"(": {}})", ""},
    {"our_entry_blocks_even_where_every_add_ons_does_not",
        R"({"*": {"blocked_permissions": []}, ")" + our_addon + R"(": {"blocked_permissions": ["nativeMessaging"]}})",
        own},
    {"our_allowed_permissions_lift_our_own_block",
        R"({")" + our_addon +
            R"(": {"blocked_permissions": ["nativeMessaging"], "allowed_permissions": ["nativeMessaging"]}})",
        ""},
    {"allowed_permissions_under_every_add_on_lift_nothing",
        R"({"*": {"blocked_permissions": ["nativeMessaging"], "allowed_permissions": ["nativeMessaging"]}})", star},
    {"an_entry_of_ours_that_breaks_the_schema_is_dropped_and_every_add_ons_holds",
        R"({"*": {"blocked_permissions": ["nativeMessaging"]}, ")" + our_addon + R"(": {"installation_mode": "sometimes"}})",
        star},
    {"an_every_add_on_entry_that_breaks_the_schema_drops_the_policy",
        R"({"*": {"blocked_permissions": ["nativeMessaging"], "installation_mode": "force_installed"}})", ""},
    {"a_list_that_is_not_a_list_drops_the_policy", R"({"*": {"blocked_permissions": "nativeMessaging"}})", ""},
    {"items_of_the_wrong_type_are_dropped_one_by_one", R"({"*": {"blocked_permissions": [7, "nativeMessaging"]}})",
        star},
    {"a_flag_written_as_text_is_taken",
        R"({"*": {"blocked_permissions": ["nativeMessaging"], "temporarily_allow_weak_signatures": " TRUE "}})",
        star},
    {"settings_written_as_a_json_string_are_parsed",
        json(R"({"*": {"blocked_permissions": ["nativeMessaging"]}})").dump(), star},
    {"settings_in_a_string_that_is_not_json_are_dropped", json(R"({"*": {"blocked_permissions": [)").dump(), ""},
};

// The row's name becomes the test's name as it stands, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(FirefoxPolicies, ExtensionSettingsResolution, testing::ValuesIn(settings_cases),
    [](const testing::TestParamInfo<settings_case> &i) { return std::string(i.param.name); });

// Relative to the home. The test sets RAVLO_POLICY_ROOT to the home's policy-root, so what follows
// that folder is the path as Firefox would have it.
const std::string system_file = "policy-root/etc/firefox/policies/policies.json";
const std::string esr_file = "policy-root/usr/lib/firefox-esr/distribution/policies.json";
const std::string release_file = "policy-root/usr/lib/firefox/distribution/policies.json";

// The argument is pasted in as JSON text, unquoted and unchecked, so it must be one complete
// value.
std::string
policies_with(const std::string &extension_settings)
{
	return R"({"policies": {"ExtensionSettings": )" + extension_settings + "}}";
}

const std::string blocks_all = policies_with(R"({"*": {"blocked_permissions": ["nativeMessaging"]}})");
// A valid policy that blocks nothing. Beside blocks_all in another file, it shows by the verdict
// which of the two was applied.
const std::string lets_all = policies_with(R"({"*": {"blocked_permissions": []}})");

/* Text over the doctor's bound, that would block were it read. */
std::string
too_large_to_read()
{
	// The padding alone is as long as the limit, so the JSON around it carries the text past. The
	// closing characters end the message, the "*" entry and the settings, which keeps it valid
	// JSON: only its size can stop it.
	return policies_with(R"({"*": {"blocked_permissions": ["nativeMessaging"], "blocked_install_message": ")" +
	                     std::string(ravlo_bridge::firefox_policy_size_limit, 'x') + "\"}}");
}

// One set of staged policy files and what the doctor must say of them. With code empty the check
// must pass and named is not looked at; note is looked for either way when it is not empty.
struct file_case {
	const char *name;
	std::vector<std::pair<std::string, case_text>> files;   /* below the home, and their text */
	std::string code;        /* the policy check's problem; empty: it passes */
	std::string named;       /* the file the message names */
	std::string note;        /* in the message, whatever the verdict */
	std::string unreadable;  /* a file made unreadable, the doctor run without root */
};

void
PrintTo(const file_case &c, std::ostream *os)
{
	*os << c.name;
}

class FirefoxPolicyFiles : public testing::TestWithParam<file_case> {};

TEST_P(FirefoxPolicyFiles, ReadAsFirefoxReadsThem)
{
	const auto &c = GetParam();
	registered_home home;
	for (const auto &[name, text] : c.files)
		write_text(home / name, text());
	run_options env;
	// as_home_owner replaces the whole of env, so it comes before the policy root is set below.
	// The mode is taken away only after the files are written, and it would not stop root, hence
	// the owner's run.
	if (!c.unreadable.empty()) {
		env = as_home_owner(home);
		fs::permissions(home / c.unreadable, fs::perms::none);
	}
	env.env["RAVLO_POLICY_ROOT"] = home / "policy-root";
	auto doc = doctor_json(home, {"--browser", "firefox"}, env);
	auto policy = doctor_check(doc, "firefox", "policy");
	// Fatal, because the lines below index into policy and mean nothing if the doctor gave no such
	// check.
	ASSERT_TRUE(policy.is_object()) << doc.dump(2);
	const std::string message = policy.value("message", "");
	if (c.code.empty()) {
		EXPECT_TRUE(policy["ok"].get<bool>()) << policy.dump(2);
	} else {
		ASSERT_FALSE(policy["ok"].get<bool>()) << policy.dump(2);
		EXPECT_EQ(policy["problem"]["code"], c.code) << policy.dump(2);
		// The space after the path makes the name end there, so a longer path that merely starts
		// the same does not match.
		EXPECT_TRUE(contains(message, home / c.named + " ")) << message;
		/* No command mends an administrator's file: the advice names it for a person. */
		EXPECT_TRUE(policy["problem"]["fix"].is_null()) << policy.dump(2);
		EXPECT_TRUE(contains(policy["problem"].value("text", ""), home / c.named)) << policy.dump(2);
	}
	// Looked for on a passing check too: a file that applies nothing must still be spoken of, or
	// the user would not learn why.
	if (!c.note.empty()) {
		EXPECT_TRUE(contains(message, c.note)) << message;
	}
}

const std::string blocks = "firefox-policy-blocks-native-messaging";

// After the files, the columns are code, named, note and unreadable. Rows that pass with
// blocks_all in esr_file prove that the system file hides it: had the distribution file been
// applied, the check would fail with blocks. The oversized text is handed over as a function and
// called when its row runs.
const file_case file_cases[] = {
    {"the_system_file_blocks", {{system_file, blocks_all}}, blocks, system_file, "", ""},
    {"a_builds_distribution_file_blocks", {{esr_file, blocks_all}}, blocks, esr_file, "", ""},
    {"each_build_reads_its_own_distribution_file", {{esr_file, lets_all}, {release_file, blocks_all}}, blocks,
        release_file, "", ""},
    {"the_system_file_wins_over_every_distribution_file", {{system_file, lets_all}, {esr_file, blocks_all}}, "", "",
        "", ""},
    {"the_system_file_wins_even_when_it_is_not_json",
        {{system_file, "{\"policies\": {},,}"}, {esr_file, blocks_all}}, "", "", "is not JSON", ""},
    {"comments_are_not_json_to_firefox",
        {{system_file, "// by hand\n" + blocks_all}}, "", "", "is not JSON", ""},
    {"settings_outside_policies_are_not_read",
        {{system_file, R"({"ExtensionSettings": {"*": {"blocked_permissions": ["nativeMessaging"]}}})"}}, "", "",
        "no \"policies\" object", ""},
    {"a_file_larger_than_the_doctor_reads_is_not_judged", {{system_file, case_text(too_large_to_read)}}, "policy-too-large",
        system_file, "", ""},
    {"a_system_file_the_user_cannot_read_applies_nothing_and_hides_the_others",
        {{system_file, blocks_all}, {esr_file, blocks_all}}, "", "", "cannot read", system_file},
};

// The prefix is shared with the suite above; the two stay apart because their fixture classes
// differ.
INSTANTIATE_TEST_SUITE_P(FirefoxPolicies, FirefoxPolicyFiles, testing::ValuesIn(file_cases),
    [](const testing::TestParamInfo<file_case> &i) { return std::string(i.param.name); });

} // namespace
