/*
 * Administrators' policies as Chromium reads them (tests/e2e measures the
 * real one: chromium-policy.test.js), through the doctor's policy check:
 * which files of a policies/managed folder count and in what order, what
 * their reader forgives, and what an unreadable file does. Then the fix
 * for NativeMessagingUserLevelHosts false, run as printed in a private
 * mount namespace, where /etc/chromium and /usr/local are folders of the
 * test's own.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"
#include "policy.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string managed = "policy-root/etc/chromium/policies/managed/";
const std::string blocks_all = R"({"NativeMessagingBlocklist": ["*"]})";
const std::string lets_all = R"({"NativeMessagingBlocklist": []})";

json
doctor_document(const fake_home &home, const std::vector<std::string> &args, const run_options &env)
{
	std::vector<std::string> all{"doctor", "--json"};
	all.insert(all.end(), args.begin(), args.end());
	auto r = home.bridge(all, env);
	auto doc = json::parse(r.out, nullptr, false);
	EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
	return doc.is_discarded() ? json::object() : doc;
}

struct reading_case {
	const char *name;
	std::vector<std::pair<std::string, case_text>> files;   /* in managed/, in the order written */
	std::string code;        /* the policy check's problem; empty: it passes */
	std::string named;       /* the file the message names, when it fails */
	std::string note;        /* in the message, whatever the verdict */
	std::string unreadable;  /* a file made unreadable, the doctor run without root */
};

void
PrintTo(const reading_case &c, std::ostream *os)
{
	*os << c.name;
}

class PolicyReading : public testing::TestWithParam<reading_case> {};

TEST_P(PolicyReading, ConcludesAsChromiumDoes)
{
	const auto &c = GetParam();
	registered_home home;
	for (const auto &[name, text] : c.files)
		write_text(home / managed + name, text());
	run_options env;
	if (!c.unreadable.empty()) {
		env = as_home_owner(home);
		fs::permissions(home / managed + c.unreadable, fs::perms::none);
	}
	env.env["RAVLO_POLICY_ROOT"] = home / "policy-root";
	auto doc = doctor_document(home, {"--browser", "chromium"}, env);
	auto policy = doctor_check(doc, "chromium", "policy");
	ASSERT_TRUE(policy.is_object()) << doc.dump(2);
	const std::string message = policy.value("message", "");
	if (c.code.empty()) {
		EXPECT_TRUE(policy["ok"].get<bool>()) << policy.dump(2);
	} else {
		ASSERT_FALSE(policy["ok"].get<bool>()) << policy.dump(2);
		EXPECT_EQ(policy["problem"]["code"], c.code) << policy.dump(2);
		EXPECT_TRUE(contains(message, home / managed + c.named + " ")) << message;
	}
	if (!c.note.empty()) {
		EXPECT_TRUE(contains(message, c.note)) << message;
	}
}

/* policy with a key of its own added, bytes long at least, that Chromium reads past. */
std::string
padded(const std::string &policy, std::size_t bytes)
{
	return R"({"Padding": ")" + std::string(bytes, 'x') + "\", " + policy.substr(1);
}

std::string
nested(int depth)
{
	return std::string(depth, '[') + std::string(depth, ']');
}

const reading_case reading_cases[] = {
    {"a_blocklist_of_every_host_blocks", {{"policy.json", blocks_all}}, "policy-blocked", "policy.json", "", ""},
    {"comments_and_trailing_commas_are_read",
        {{"policy.json", "{\n  // by hand\n  \"NativeMessagingBlocklist\": [\"*\",],\n  /* done */\n}\n"}},
        "policy-blocked", "policy.json", "", ""},
    {"a_hidden_file_is_read", {{".h.json", blocks_all}}, "policy-blocked", ".h.json", "", ""},
    {"the_last_file_in_name_order_sets_a_key", {{"z.json", lets_all}, {"a.json", blocks_all}}, "", "", "", ""},
    {"a_later_file_blocks_what_an_earlier_one_let_through", {{"a.json", lets_all}, {"z.json", blocks_all}},
        "policy-blocked", "z.json", "", ""},
    {"names_are_ordered_by_their_bytes", {{"B.json", blocks_all}, {"a.json", lets_all}}, "", "", "", ""},
    {"a_later_value_of_the_wrong_type_unsets_the_key",
        {{"a.json", blocks_all}, {"z.json", R"({"NativeMessagingBlocklist": "*"})"}}, "", "", "", ""},
    {"an_allowlist_in_another_file_lifts_the_block",
        {{"a.json", blocks_all}, {"b.json", R"({"NativeMessagingAllowlist": ["com.ravlo.native_messaging"]})"}}, "",
        "", "", ""},
    {"a_file_that_is_not_json_is_passed_over",
        {{"a.json", blocks_all}, {"z.json", R"({"NativeMessagingBlocklist": [],,})"}}, "policy-blocked", "a.json", "",
        ""},
    {"a_comma_after_no_value_is_not_forgiven", {{"policy.json", R"({"NativeMessagingBlocklist": [,"*"]})"}}, "", "",
        "", ""},
    {"commas_and_brackets_in_strings_and_comments_are_text",
        {{"policy.json",
            "{\"x\": \",]\", \"y\": \"a\\\",}\", /* ,} */ \"NativeMessagingBlocklist\": [\"*\" /* , */ ], // ,]\n}"}},
        "policy-blocked", "policy.json", "", ""},
    {"a_file_nested_as_deep_as_chromium_refuses_is_passed_over",
        {{"a.json", blocks_all}, {"z.json", "{\"NativeMessagingBlocklist\": [], \"deep\": " + nested(199) + "}"}},
        "policy-blocked", "a.json", "", ""},
    {"a_later_file_turns_user_level_hosts_back_on",
        {{"a.json", R"({"NativeMessagingUserLevelHosts": false})"},
            {"z.json", R"({"NativeMessagingUserLevelHosts": true})"}},
        "", "", "", ""},
    {"a_file_the_user_cannot_read_is_passed_over_and_said", {{"a.json", blocks_all}, {"z.json", lets_all}},
        "policy-blocked", "a.json", "cannot read", "z.json"},
    /* Chromium reads a file whole, whatever its size, and obeys it. */
    {"a_file_over_a_mebibyte_is_read_and_obeyed", {{"policy.json", case_text([] { return padded(blocks_all, 3 << 19); })}}, "policy-blocked",
        "policy.json", "", ""},
    {"a_file_larger_than_the_doctor_reads_is_not_judged",
        {{"policy.json", case_text([] { return padded(lets_all, ravlo_bridge::policy_file_size_limit); })}}, "policy-too-large",
        "policy.json", "", ""},
    {"a_block_beside_a_file_too_large_to_read_is_not_a_verdict",
        {{"a.json", blocks_all}, {"z.json", case_text([] { return padded(lets_all, ravlo_bridge::policy_file_size_limit); })}},
        "policy-too-large", "z.json", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Policies, PolicyReading, testing::ValuesIn(reading_cases),
    [](const testing::TestParamInfo<reading_case> &i) { return std::string(i.param.name); });

/* A folder that every user may read, for a mount over a system folder. */
void
open_to_all(const std::string &folder)
{
	::chmod(folder.c_str(), 0755);
}

/*
 * Runs each child in a mount namespace of its own, with the test's folders
 * over /etc/chromium and /usr/local; then, unless as_root, as the home's
 * owner. Nothing reaches the real system folders.
 */
struct private_system {
	temp_dir etc_chromium, usr_local;

	private_system()
	{
		open_to_all(etc_chromium.path());
		open_to_all(usr_local.path());
	}

	run_options in_it(run_options then) const
	{
		auto etc = etc_chromium.path(), local = usr_local.path();
		auto after = then.in_child;
		then.in_child = [etc, local, after] {
			if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    ::mount(etc.c_str(), "/etc/chromium", nullptr, MS_BIND, nullptr) != 0 ||
			    ::mount(local.c_str(), "/usr/local", nullptr, MS_BIND, nullptr) != 0)
				::_exit(125);
			if (after)
				after();
		};
		return then;
	}

	/* Why no test may make one here; empty when it can. */
	std::string unavailable() const
	{
		if (::geteuid() != 0)
			return "not root: only root may mount over /etc/chromium";
		if (!fs::is_directory("/etc/chromium") || !fs::is_directory("/usr/local"))
			return "no /etc/chromium or /usr/local to mount over";
		if (run_program("/bin/true", in_it({})).status != 0)
			return "no private mount namespace here";
		return {};
	}
};

struct user_level_case {
	const char *name;
	/* Stages the registration for all users, as root inside the namespace. */
	std::function<void(const fake_home &, const private_system &)> stage;
	std::vector<std::string> steps;   /* the fix's commands, by their first word after the tool */
	const char *check;                /* the first check that fails, as Chromium meets the fault */
	const char *code;
	const char *says;
};

void
PrintTo(const user_level_case &c, std::ostream *os)
{
	*os << c.name;
}

void
install_for_all(const fake_home &home, const private_system &sys)
{
	for (const auto &args : {std::vector<std::string>{"install-host", "--system"},
	         std::vector<std::string>{"install", "--system", "--browser", "chromium"}}) {
		auto r = home.bridge(args, sys.in_it({}));
		ASSERT_EQ(r.status, 0) << r.out << r.err;
	}
}

class UserLevelHostsOff : public testing::TestWithParam<user_level_case> {};

TEST_P(UserLevelHostsOff, TheFixRegistersForAllUsersAndTheDoctorThenPasses)
{
	const auto &c = GetParam();
	private_system sys;
	if (auto why = sys.unavailable(); !why.empty())
		GTEST_SKIP() << why;
	write_text(sys.etc_chromium.path() + "/policies/managed/policy.json", R"({"NativeMessagingUserLevelHosts": false})");
	registered_home home;
	c.stage(home, sys);
	if (HasFatalFailure())
		return;
	auto owner = sys.in_it(as_home_owner(home));

	/* The registration for all users is judged as Chromium judges it: its first fault is Chromium's words. */
	auto before = doctor_document(home, {}, owner);
	json policy;
	for (const auto &sec : before["sections"])
		if (sec["key"] == "chromium")
			for (const auto &check : sec["checks"])
				if (check["state"] == "failed" && policy.is_null())
					policy = check;
	ASSERT_TRUE(policy.is_object()) << before.dump(2);
	EXPECT_EQ(policy["id"], c.check) << policy.dump(2);
	EXPECT_EQ(policy["problem"]["code"], c.code);
	EXPECT_EQ(policy["problem"]["says"], c.says);
	const auto fix = policy["problem"]["fix"].get<std::vector<std::vector<std::string>>>();
	std::vector<std::string> steps;
	for (const auto &argv : fix) {
		/* Both write for all users: run by the home's owner, they take sudo. */
		ASSERT_GE(argv.size(), 3u) << policy.dump(2);
		EXPECT_EQ(argv[0], "sudo") << policy.dump(2);
		EXPECT_NE(std::find(argv.begin(), argv.end(), "--system"), argv.end()) << policy.dump(2);
		steps.push_back(argv[2]);
	}
	EXPECT_EQ(steps, c.steps) << policy.dump(2);
	auto last = fix.back();
	auto browser = std::find(last.begin(), last.end(), "--browser");
	ASSERT_NE(browser, last.end()) << policy.dump(2);
	EXPECT_EQ(*std::next(browser), "chromium") << "only the browser whose policy it is";

	/* What sudo runs: the fix as root, in the same namespace. */
	for (const auto &argv : fix) {
		run_options root = sys.in_it({});
		root.args = {argv.begin() + 2, argv.end()};
		root.env.emplace("HOME", home.path());
		auto ran = run_program(argv[1], root);
		ASSERT_EQ(ran.status, 0) << policy["problem"]["fix_shell"] << "\n" << ran.out << ran.err;
	}

	auto after = doctor_document(home, {}, owner);
	for (const auto &s : after["sections"]) {
		if (s["key"] != "chromium")
			continue;
		for (const auto &check : s["checks"]) {
			EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(2);
		}
	}
	auto served = doctor_check(after, "chromium", "policy");
	EXPECT_TRUE(contains(served.value("message", ""), "uses the registration for all users, /etc/chromium/")) << served.dump(2);
}

const char not_found[] = "Specified native messaging host not found.";

const user_level_case user_level_cases[] = {
    {"with_nothing_for_all_users_the_host_goes_in_first", [](const fake_home &, const private_system &) {},
        {"install-host", "install"}, "policy", "policy-user-level-hosts", not_found},
    {"a_registration_for_all_users_that_leaves_the_companion_out_is_rewritten",
        [](const fake_home &home, const private_system &sys) {
	        install_for_all(home, sys);
	        const std::string file = sys.etc_chromium.path() + "/native-messaging-hosts/com.ravlo.native_messaging.json";
	        auto m = read_json(file);
	        m["allowed_origins"] = json::array({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"});
	        write_text(file, m.dump(2));
        },
        {"install"}, "allowed-ids", "id-not-allowed", "Access to the specified native messaging host is forbidden."},
    {"a_home_registered_for_all_users_alone_needs_no_per_user_manifest",
        [](const fake_home &home, const private_system &) { fs::remove(home.chromium_manifest()); },
        {"install-host", "install"}, "policy", "policy-user-level-hosts", not_found},
    {"a_registration_for_all_users_whose_host_is_gone_gets_it_back",
        [](const fake_home &home, const private_system &sys) {
	        install_for_all(home, sys);
	        fs::remove(sys.usr_local.path() + "/lib/ravlo/ravlo-native-messaging");
        },
        {"install-host", "install"}, "host-executable", "host-missing", not_found},
};

INSTANTIATE_TEST_SUITE_P(Policies, UserLevelHostsOff, testing::ValuesIn(user_level_cases),
    [](const testing::TestParamInfo<user_level_case> &i) { return std::string(i.param.name); });

/* The section's path and its first failed check's code, or "passed". */
std::pair<std::string, std::string>
chromium_verdict(const json &doc)
{
	for (const auto &sec : doc["sections"])
		if (sec["key"] == "chromium") {
			for (const auto &check : sec["checks"])
				if (check["state"] == "failed")
					return {sec["path"].get<std::string>(), check["problem"]["code"].get<std::string>()};
			return {sec["path"].get<std::string>(), "passed"};
		}
	return {"", "no section"};
}

struct lookup_case {
	const char *name;
	std::function<void(const fake_home &)> break_user;   /* the per-user manifest, beside a sound one for all users */
	bool reads_system;                                     /* what Chromium then reads */
	const char *code;                                      /* the first fault there, or "passed" */
};

void
PrintTo(const lookup_case &c, std::ostream *os)
{
	*os << c.name;
}

class ChromiumLookup : public testing::TestWithParam<lookup_case> {};

/*
 * Chromium goes on to the registration for all users only when nothing
 * stands at the per-user path; one that stands there and fails hides the
 * sound one, and the per-user fix (repair) mends it.
 */
TEST_P(ChromiumLookup, JudgesTheFileChromiumReadsAndRepairMendsOneThatHidesASoundOne)
{
	const auto &c = GetParam();
	private_system sys;
	if (auto why = sys.unavailable(); !why.empty())
		GTEST_SKIP() << why;
	registered_home home;
	install_for_all(home, sys);
	if (HasFatalFailure())
		return;
	c.break_user(home);
	auto owner = sys.in_it(as_home_owner(home));
	const std::string system_file = "/etc/chromium/native-messaging-hosts/com.ravlo.native_messaging.json";

	auto [path, code] = chromium_verdict(doctor_document(home, {"--browser", "chromium"}, owner));
	EXPECT_EQ(path, c.reads_system ? system_file : home.chromium_manifest());
	EXPECT_EQ(code, c.code);
	if (std::string(c.code) == "passed")
		return;
	auto repaired = home.bridge({"repair", "--browser", "chromium"}, owner);
	EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
	auto [after_path, after_code] = chromium_verdict(doctor_document(home, {"--browser", "chromium"}, owner));
	EXPECT_EQ(after_code, "passed") << repaired.out;
	EXPECT_EQ(after_path, home.chromium_manifest()) << "the manifest the browser reads first is the one mended";
}

INSTANTIATE_TEST_SUITE_P(Policies, ChromiumLookup,
    testing::Values(
        lookup_case{"none_per_user_reads_the_one_for_all_users",
            [](const fake_home &h) { fs::remove(h.chromium_manifest()); }, true, "passed"},
        lookup_case{"a_dangling_link_per_user_is_nothing_there",
            [](const fake_home &h) {
	            fs::remove(h.chromium_manifest());
	            fs::create_symlink(h / "nowhere.json", h.chromium_manifest());
            },
            true, "passed"},
        lookup_case{"one_not_json_per_user_hides_it",
            [](const fake_home &h) { write_text(h.chromium_manifest(), "{\"name\":"); }, false, "manifest-not-json"},
        lookup_case{"one_without_a_description_per_user_hides_it",
            [](const fake_home &h) {
	            auto m = read_json(h.chromium_manifest());
	            m.erase("description");
	            write_text(h.chromium_manifest(), m.dump(2));
            },
            false, "manifest-description-missing"}),
    [](const testing::TestParamInfo<lookup_case> &i) { return std::string(i.param.name); });

} // namespace
