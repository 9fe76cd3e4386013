/*
 * repair's own promises, beyond each fix mending its state (see
 * doctor_fixes_test.cpp): what it reports, when it stops a problem's
 * steps, and its exit status.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "advice.h"
#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct repair_case {
	const char *name;
	std::function<run_options(registered_home &)> stage;   /* returns how repair is run */
	std::vector<std::string> args;
	int status;
	std::function<void(const registered_home &, const run_result &)> then;
};

json
parsed(const run_result &r)
{
	auto doc = json::parse(r.out, nullptr, false);
	EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
	return doc.is_discarded() ? json::object() : doc;
}

class Repair : public testing::TestWithParam<repair_case> {};

void
PrintTo(const repair_case &c, std::ostream *os)
{
	*os << c.name;
}

} // namespace

TEST_P(Repair, KeepsItsPromise)
{
	const auto &c = GetParam();
	registered_home home;
	auto env = c.stage(home);
	if (HasFatalFailure())
		return;
	auto args = c.args;
	args.insert(args.begin(), "repair");
	auto r = home.bridge(args, env);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	c.then(home, r);
}

INSTANTIATE_TEST_SUITE_P(Promises, Repair,
    testing::Values(
        repair_case{"AHealthyHomeNeedsNothingAndExitsZero", [](registered_home &) { return run_options{}; }, {"--json"},
            0,
            [](const registered_home &, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            EXPECT_EQ(doc["steps"], json::array()) << doc.dump(2);
	            EXPECT_EQ(doc["mended"], json::array()) << doc.dump(2);
            }},
        repair_case{"TheTextReportSaysWhatRanThenChecksAgain",
            [](registered_home &h) {
	            fs::remove_all(h / "Library");
	            return run_options{};
            },
            {}, 0,
            [](const registered_home &h, const run_result &r) {
	            EXPECT_TRUE(contains(r.out, "ran:    mkdir -p " + ravlo_bridge::shell_quote(h / "Library/Application Support")))
	                << r.out;
	            EXPECT_TRUE(contains(r.out, "Checked again:")) << r.out;
	            EXPECT_TRUE(contains(r.out, "All checks passed.")) << r.out;
            }},
        repair_case{"WhatItMendedIsNamedAndTheDocumentIsTheDoctorsAfterwards",
            [](registered_home &h) {
	            fs::remove(h.chromium_manifest());
	            write_text(h / "Library/Application Support/Ravlo/companion-presence.json.tmp.99999999", "{");
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            EXPECT_EQ(doc["mended"].size(), 2u) << doc.dump(2);
	            for (const auto &s : doc["steps"]) {
		            EXPECT_TRUE(s["ran"].get<bool>()) << s.dump(2);
		            EXPECT_EQ(s["exit_status"], 0) << s.dump(2);
	            }
	            EXPECT_TRUE(file_exists(h.chromium_manifest()));
            }},
        repair_case{"AStepThatFailsStopsItsProblemsStepsAndTheProblemRemains",
            [](registered_home &h) {
	            /* A file stands where the presence folder's parent goes, and the home is shut to its owner:
	             * moving the file aside fails, so the folder is not made either. */
	            fs::remove_all(h / "Library");
	            write_text(h / "Library", "a file of the user's");
	            auto env = as_home_owner(h);
	            fs::permissions(h.path(), fs::perms(0555));
	            return env;
            },
            {"--json"}, 1,
            [](const registered_home &h, const run_result &r) {
	            fs::permissions(h.path(), fs::perms(0755));
	            auto doc = parsed(r);
	            EXPECT_FALSE(doc["ok"].get<bool>()) << doc.dump(2);
	            bool failed_seen = false;
	            for (const auto &s : doc["steps"]) {
		            if (failed_seen) {
			            EXPECT_FALSE(s["ran"].get<bool>()) << "ran after a failed step: " << s.dump(2);
		            }
		            if (s["ran"].get<bool>() && s["exit_status"] != 0) {
			            failed_seen = true;
			            EXPECT_TRUE(s["why"].is_string()) << s.dump(2);
		            }
	            }
	            EXPECT_TRUE(failed_seen) << doc["steps"].dump(2);
            }},
        repair_case{"RunByRootInAUsersHomeItLeavesWhatItWritesToThatUser",
            [](registered_home &h) {
	            fs::remove(h.chromium_manifest());
	            fs::remove_all(h / "Library");
	            (void)as_home_owner(h);   /* the home is nobody's; repair runs as root, as under sudo */
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            if (geteuid() != 0)
		            GTEST_SKIP() << "only root can run a step as another user";
	            for (const auto &made : {h.chromium_manifest(), h / "Library/Application Support"}) {
		            struct stat st {};
		            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
		            EXPECT_EQ(st.st_uid, nobody) << made << " was left to uid " << st.st_uid;
	            }
            }},
        repair_case{"WithoutAHomeItTouchesNothingAndSaysWhy",
            [](registered_home &) {
	            run_options o;
	            o.env.emplace("HOME", "relative/home");
	            return o;
            },
            {"--json"}, 78,
            [](const registered_home &, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_FALSE(doc.value("ok", true)) << r.out;
	            EXPECT_TRUE(contains(r.err, "HOME")) << r.err;
            }}),
    [](const testing::TestParamInfo<repair_case> &c) { return std::string(c.param.name); });
