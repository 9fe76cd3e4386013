/*
 * repair's own promises, beyond each fix mending its state (see
 * doctor_fixes_test.cpp): what it reports, when it stops a problem's
 * steps, and its exit status.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <sys/stat.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#endif

#include "advice.h"
#include "bridge_tool.h"
#include "give_back.h"
#include "move_aside.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One row of the table. KeepsItsPromise calls stage on a fresh home, runs repair with args and the
// options stage returned, compares the exit status with status, then hands the same home and the
// output to then.
struct repair_case {
	const char *name;
	std::function<run_options(registered_home &)> stage;   /* returns how repair is run */
	std::vector<std::string> args;
	// The rows expect 0 when no problem is left, 1 when one remains, and 78 when HOME names no
	// usable home. It is the status of the whole run, not of a step: a step may exit 1 in a run
	// that exits 0.
	int status;
	// Called even when the status was wrong, since that check does not end the test. It therefore
	// has to cope with output of another kind than the row hopes for.
	std::function<void(const registered_home &, const run_result &)> then;
};

json
parsed(const run_result &r)
{
	// The last argument turns exceptions off, so output that is not JSON gives a discarded value,
	// and the failure can show what was printed instead.
	auto doc = json::parse(r.out, nullptr, false);
	EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
	// An empty object still takes a lookup by key: doc["steps"] then reads as null, and a loop
	// over it runs zero times.
	return doc.is_discarded() ? json::object() : doc;
}

class Repair : public testing::TestWithParam<repair_case> {};

// gtest finds this through the argument's namespace, so it has to stay beside repair_case. Without
// it a failing row is shown as the raw bytes of the struct.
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
	// An ASSERT inside stage or a helper returns from that function alone. Asking here keeps
	// repair from running in a home that was only half prepared.
	if (HasFatalFailure())
		return;
	auto args = c.args;
	// The command goes before the row's options, so {"--json"} becomes repair --json and {}
	// becomes repair alone.
	args.insert(args.begin(), "repair");
	auto r = home.bridge(args, env);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	c.then(home, r);
}

// The function at the end makes each row's name the last part of its test's name, which can be
// used in a filter. gtest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Promises, Repair,
    testing::Values(
        repair_case{"AHealthyHomeNeedsNothingAndExitsZero", [](registered_home &) { return run_options{}; }, {"--json"},
            0,
            [](const registered_home &, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            // An empty array, not a key left out: an absent key would read as null here, and
	            // null is not equal to json::array().
	            EXPECT_EQ(doc["steps"], json::array()) << doc.dump(2);
	            EXPECT_EQ(doc["mended"], json::array()) << doc.dump(2);
            }},
        repair_case{"TheTextReportSaysWhatRanThenChecksAgain",
            [](registered_home &h) {
	            // This takes away the parent of the presence folder, so there is one folder for
	            // repair to make and one mkdir line to look for in the report.
	            fs::remove_all(h / "Library");
	            return run_options{};
            },
            {}, 0,
            [](const registered_home &h, const run_result &r) {
	            // The path holds a space, so the report must print it quoted for the line to work
	            // when pasted. The expected text is built with the tool's own quoting function, so
	            // the two cannot drift apart.
	            EXPECT_TRUE(contains(r.out, "ran:    mkdir -p " + ravlo_bridge::shell_quote(h / "Library/Application Support")))
	                << r.out;
	            EXPECT_TRUE(contains(r.out, "Checked again:")) << r.out;
	            EXPECT_TRUE(contains(r.out, "All checks passed.")) << r.out;
            }},
        repair_case{"WhatItMendedIsNamedAndTheDocumentIsTheDoctorsAfterwards",
            [](registered_home &h) {
	            // Two faults that have nothing to do with each other, a manifest that is gone and
	            // a leftover temporary file, so that mended must name two problems below.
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
	            // Mode bits do not hold root back, so under root the 0555 below would stop
	            // nothing. Repair has to run with the owner's rights for the move to fail.
	            auto env = as_home_owner(h);
	            // Renaming or creating an entry needs write permission on the folder that holds
	            // it. With 0555 the owner can still read and enter the home but cannot move
	            // Library out of the way.
	            fs::permissions(h.path(), fs::perms(0555));
	            return env;
            },
            {"--json"}, 1,
            [](const registered_home &h, const run_result &r) {
	            // Opened again before any check, so the home can be changed and removed whatever
	            // the checks find.
	            fs::permissions(h.path(), fs::perms(0755));
	            auto doc = parsed(r);
	            EXPECT_FALSE(doc["ok"].get<bool>()) << doc.dump(2);
	            bool failed_seen = false;
	            for (const auto &s : doc["steps"]) {
		            // Asked before the flag is set further down, so the failing step does not
		            // count against itself. Steps of (ran, exit 1), (not run) pass; (ran, exit 1),
		            // (ran, exit 0) fail at the second.
		            if (failed_seen) {
			            EXPECT_FALSE(s["ran"].get<bool>()) << "ran after a failed step: " << s.dump(2);
		            }
		            // ran is asked first because exit_status says something only about a step that
		            // ran: a null there would also compare unequal to 0 and pass for a failure.
		            if (s["ran"].get<bool>() && s["exit_status"] != 0) {
			            failed_seen = true;
			            EXPECT_TRUE(s["why"].is_string()) << s.dump(2);
		            }
	            }
	            // Without this the loop would pass on a document in which no step failed, and the
	            // row would prove nothing about stopping.
	            EXPECT_TRUE(failed_seen) << doc["steps"].dump(2);
            }},
        repair_case{"RunByRootInAUsersHomeItLeavesWhatItWritesToThatUser",
            [](registered_home &h) {
	            // A file and a folder are both taken away, so the owner is checked for each kind
	            // of thing repair makes.
	            fs::remove(h.chromium_manifest());
	            fs::remove_all(h / "Library");
	            (void)as_home_owner(h);   /* the home is nobody's; repair runs as root, as under sudo */
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            // The document is checked for whoever runs the tests; only the owners below depend
	            // on root. The skip returns from this function, after those checks have been made.
	            if (geteuid() != 0)
		            GTEST_SKIP() << "only root can run a step as another user";
	            for (const auto &made : {h.chromium_manifest(), h / "Library/Application Support"}) {
		            // lstat judges the entry itself, so a link left by root could not hide behind
		            // the owner of what it points at.
		            struct stat st {};
		            ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
		            EXPECT_EQ(st.st_uid, nobody) << made << " was left to uid " << st.st_uid;
	            }
            }},
        repair_case{"TwoFixesThatMoveTheSameBrokenHostAsideKeepItAndAnEarlierCopy",
            [](registered_home &h) {
	            /* Two problems whose fixes both move the host aside and copy it again: the second move
	             * must not take the fresh copy onto the first one's name. */
	            const std::string host = h / ".local/lib/ravlo/ravlo-native-messaging";
	            // A working host and its manifests are put in place first. The lines below then
	            // break them one at a time, so the doctor finds a known set of faults.
	            EXPECT_EQ(h.bridge({"install-host"}).status, 0);
	            EXPECT_EQ(h.bridge({"install"}).status, 0);
	            // The first name for a broken host is taken from the start, so the host has to go
	            // to .broken.1 and this file has to keep its contents.
	            write_text(host + ".broken", "an earlier copy");
	            // The host keeps its bytes and loses its execute bits. That is why the copy set
	            // aside can be compared with the built host afterwards.
	            fs::permissions(host, fs::perms(0644));
	            fs::remove(h.chromium_manifest());
	            // This parses as a manifest and has our file name, but it describes another
	            // program. Repair has to keep it under .bak and not simply write over it.
	            write_text(h / ".config/google-chrome/NativeMessagingHosts/" + manifest_name,
	                R"({"name":"com.ravlo.native_messaging","description":"another program","path":"/bin/true",)"
	                R"("type":"stdio","allowed_origins":["chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]})");
	            auto doc = doctor_json(h, {});
	            /* One plan never sends two moves to one name. */
	            std::map<std::string, std::string> source_of;
	            // A fix is a list of commands, or null when a problem has none, which the inner
	            // loop reads as an empty list. A move has four words: the program, move-aside, the
	            // file and its new name.
	            for (const auto &p : doc["problems"])
		            for (const auto &argv : p["fix"].is_array() ? p["fix"] : json::array())
			            if (argv.size() == 4 && argv[1] == "move-aside") {
				            // emplace leaves an entry that is already there, so at->second is the
				            // first file planned for this name. The same file planned twice for
				            // one name passes; two different files planned for it fail.
				            auto [at, fresh] = source_of.emplace(argv[3], argv[2]);
				            EXPECT_EQ(at->second, argv[2]) << doc["problems"].dump(2);
			            }
	            // Keeps the loop from passing on a plan that holds no move at all.
	            EXPECT_FALSE(source_of.empty()) << doc["problems"].dump(2);
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            const std::string host = h / ".local/lib/ravlo/ravlo-native-messaging";
	            EXPECT_EQ(read_file(host + ".broken"), "an earlier copy");
	            // The name after .broken holds the host that was moved aside. Had the second fix
	            // moved as well, the fresh copy would have ended up at .broken.2, which the next
	            // check rules out.
	            EXPECT_EQ(read_file(host + ".broken.1"), read_file(built_host_path)) << doc["steps"].dump(2);
	            EXPECT_FALSE(file_exists(host + ".broken.2")) << doc["steps"].dump(2);
	            EXPECT_TRUE(file_exists(h / ".config/google-chrome/NativeMessagingHosts/" + manifest_name + ".bak"));
            }},
        repair_case{"AMoveWhosePlannedNameIsTakenTakesTheNextFreeNameAndEntersNoFolder",
            [](registered_home &h) {
	            // A plain file stands exactly where the presence folder belongs, so the folder
	            // cannot be made until the file has been moved.
	            const std::string folder = h / "Library/Application Support/Ravlo";
	            write_text(folder, "the user's file");
	            /* The printed fix, pasted after the name it plans was taken by a link to a folder:
	             * it fails, saying so, and moves nothing. */
	            auto check = doctor_check(doctor_json(h, {}), "presence", "presence-folder");
	            auto argv = check["problem"]["fix"][0].get<std::vector<std::string>>();
	            // An ASSERT cannot be used here: it returns no value, and this function must
	            // return run_options. Hence the EXPECT, followed by a return of its own before
	            // argv[3] is read.
	            EXPECT_EQ(argv.size(), 4u) << check.dump(2);
	            if (argv.size() != 4)
		            return run_options{};
	            EXPECT_EQ(argv[1], "move-aside") << check.dump(2);
	            h.mkdir("elsewhere");
	            // The link takes the name after the doctor planned it. An ordinary mv onto a link
	            // to a folder would put the file inside that folder.
	            fs::create_symlink(h / "elsewhere", argv[3]);
	            run_options o;
	            // argv[0] is the program itself and is passed to run_program apart, so the
	            // arguments start at the second word.
	            o.args.assign(argv.begin() + 1, argv.end());
	            auto pasted = run_program(argv[0], o);
	            EXPECT_EQ(pasted.status, 1) << pasted.err;
	            EXPECT_TRUE(contains(pasted.err, "is taken, so nothing was moved")) << pasted.err;
	            EXPECT_EQ(read_file(folder), "the user's file");
	            // An empty folder at the far end shows that the link was not followed.
	            EXPECT_EQ(list_dir(h / "elsewhere"), std::vector<std::string>{});
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            EXPECT_TRUE(doc["ok"].get<bool>()) << doc.dump(2);
	            const std::string folder = h / "Library/Application Support/Ravlo";
	            // Repair plans afresh after the pasted command failed. The link still holds .old,
	            // so the file goes to .old.1 with its contents whole.
	            EXPECT_EQ(read_file(folder + ".old.1"), "the user's file") << doc["steps"].dump(2);
	            // is_symlink looks at the entry itself, so this fails if the link was replaced by
	            // a file or a folder.
	            EXPECT_TRUE(fs::is_symlink(folder + ".old"));
	            EXPECT_EQ(list_dir(h / "elsewhere"), std::vector<std::string>{});
            }},
        repair_case{"AFixThatDidNotMendIsNotRunAgainUntilItsProblemHasGone",
            [](registered_home &h) {
	            /* The move aside fails (the home is shut to its owner): the problem stays. */
	            fs::remove_all(h / "Library");
	            write_text(h / "Library", "a file of the user's");
	            // Made while the home is still open, because its owner can add nothing directly
	            // below the home once that is 0555.
	            h.mkdir("state");
	            auto env = as_home_owner(h);
	            fs::permissions(h.path(), fs::perms(0555));
	            // Points the tool's state at a folder the owner can still write. The record of the
	            // failed fix must outlive the first run for the second to find it.
	            env.env.emplace("XDG_STATE_HOME", h / "state");
	            // This is the first of two runs: the test body makes the second, with the same
	            // options, once this function returns.
	            auto first = h.bridge({"repair", "--json"}, env);
	            EXPECT_EQ(first.status, 1) << first.out << first.err;
	            EXPECT_TRUE(file_exists(h / "state/ravlo-bridge/repairs.json")) << first.err;
	            return env;
            },
            {"--json"}, 1,
            [](const registered_home &h, const run_result &r) {
	            auto doc = parsed(r);
	            bool said = false;
	            for (const auto &s : doc["steps"]) {
		            // No step may run the second time, not even one that would work, and at least
		            // one has to say that the earlier attempt did not mend the problem.
		            EXPECT_FALSE(s["ran"].get<bool>()) << s.dump(2);
		            said = said || contains(s["why"].get<std::string>(), "did not mend it");
	            }
	            EXPECT_TRUE(said) << doc["steps"].dump(2);
	            /* A person mends it by hand; the record is forgotten, and the same fault later is fixed again. */
	            fs::permissions(h.path(), fs::perms(0755));
	            fs::remove(h / "Library");
	            run_options env = without_root();
	            env.env.emplace("XDG_STATE_HOME", h / "state");
	            // Library is gone now, not blocked, so this run can make the folder and exit 0.
	            // With the problem mended, its record has to be deleted, as the next line checks.
	            EXPECT_EQ(h.bridge({"repair", "--json"}, env).status, 0);
	            EXPECT_FALSE(file_exists(h / "state/ravlo-bridge/repairs.json"));
	            fs::remove_all(h / "Library");
	            // The same fault as in the stage, but in a home that is open. Had the record
	            // survived, repair would hold back here again; instead the file must end up at
	            // Library.old.
	            write_text(h / "Library", "a file of the user's");
	            (void)lchown((h / "Library").c_str(), nobody, nobody);
	            auto again = h.bridge({"repair", "--json"}, env);
	            EXPECT_EQ(again.status, 0) << again.out << again.err;
	            EXPECT_EQ(read_file(h / "Library.old"), "a file of the user's");
            }},
        repair_case{"AStepThatKeptAManifestSaysWhichAndWhyNotWhatItPrintedLast",
            [](registered_home &h) {
	            /* The plain install that mends Chromium keeps Firefox's file, which is not ours, and exits 1. */
	            fs::remove(h.chromium_manifest());
	            // Text that does not parse cannot be recognised as ours, so install has to leave
	            // it as it is and report that through its exit status.
	            write_text(h.firefox_manifest(), "not JSON");
	            return run_options{};
            },
            {"--json"}, 0,
            [](const registered_home &, const run_result &r) {
	            // Repair exits 0 here although one of its steps exited 1: what counts is whether
	            // problems remain when the home is checked again, not how each command ended.
	            auto doc = parsed(r);
	            std::string why;
	            // With no step that exited 1, why stays empty and the first check below fails, so
	            // the row cannot pass for want of such a step.
	            for (const auto &s : doc["steps"])
		            if (s["exit_status"] == 1)
			            why = s["why"].get<std::string>();
	            EXPECT_TRUE(contains(why, "Firefox kept (not ours: not JSON")) << doc["steps"].dump(2);
	            EXPECT_FALSE(contains(why, "skipped")) << why;
            }},
        repair_case{"WithoutAHomeItTouchesNothingAndSaysWhy",
            [](registered_home &) {
	            run_options o;
	            // A relative HOME would mean a different folder for each place the tool is started
	            // from, so it counts as no home.
	            o.env.emplace("HOME", "relative/home");
	            return o;
            },
            {"--json"}, 78,
            [](const registered_home &, const run_result &r) {
	            auto doc = parsed(r);
	            // The default is true, so a document without the key fails the check and is not
	            // taken for a refusal.
	            EXPECT_FALSE(doc.value("ok", true)) << r.out;
	            EXPECT_TRUE(contains(r.err, "HOME")) << r.err;
            }}),
    [](const testing::TestParamInfo<repair_case> &c) { return std::string(c.param.name); });

namespace {

/* What stands at the name a move aside planned, when the move comes to be made. */
struct taken_name {
	const char *name;
	// dir is the test's folder and taken the name to occupy. A stage must also put a file called
	// theirs in dir/folder, even if its row does not use that folder, because the test lists it
	// for every row.
	std::function<void(const std::string &dir, const std::string &taken)> stage;
};

class MoveAside : public testing::TestWithParam<taken_name> {};

void
PrintTo(const taken_name &c, std::ostream *os)
{
	*os << c.name;
}

} // namespace

/* Claimed as it moves: whatever took the planned name keeps it, and the file goes to the next free one. */
TEST_P(MoveAside, NeverReplacesNorEntersWhatTookItsName)
{
	temp_dir dir;
	const std::string file = dir.path() + "/companion-presence.json", taken = file + ".old";
	write_text(file, "the record");
	GetParam().stage(dir.path(), taken);
	// symlink_status does not follow links, so a link that was swapped for what it points at shows
	// up as a change of type.
	auto before = fs::symlink_status(taken).type();
	std::error_code ec;
	auto to = ravlo_bridge::move_to_free_name(file, ".old", ec);
	// An ASSERT, because the result is dereferenced on the next line.
	ASSERT_TRUE(to) << ec.message();
	EXPECT_EQ(to->string(), file + ".old.1");
	// The record must arrive whole under the first free name: .old is taken, so that is .old.1.
	EXPECT_EQ(read_file(file + ".old.1"), "the record");
	EXPECT_EQ(fs::symlink_status(taken).type(), before);
	// For the row with a link to this folder, a second entry here would mean that the move went
	// through the link.
	EXPECT_EQ(list_dir(dir.path() + "/folder"), std::vector<std::string>{"theirs"});
	EXPECT_FALSE(file_exists(file));
}

// The rows differ in how each could be mistaken for a free name or a place to move into, which is
// why a plain file alone is not enough.
INSTANTIATE_TEST_SUITE_P(TakenNames, MoveAside,
    testing::Values(
        taken_name{"AFile",
            [](const std::string &dir, const std::string &taken) {
	            write_text(dir + "/folder/theirs", "x");
	            write_text(taken, "the user's");
            }},
        taken_name{"ALinkToAFolder",
            [](const std::string &dir, const std::string &taken) {
	            write_text(dir + "/folder/theirs", "x");
	            fs::create_symlink(dir + "/folder", taken);
            }},
        taken_name{"AnEmptyFolder",
            [](const std::string &dir, const std::string &taken) {
	            write_text(dir + "/folder/theirs", "x");
	            // An empty folder is no free name either: mv would place the file inside it.
	            fs::create_directory(taken);
            }},
        taken_name{"ALinkToNothing",
            [](const std::string &dir, const std::string &taken) {
	            write_text(dir + "/folder/theirs", "x");
	            // A check that follows links reports this name as not existing. It is taken all
	            // the same, and the link must still be there afterwards.
	            fs::create_symlink(dir + "/nowhere", taken);
            }}),
    [](const testing::TestParamInfo<taken_name> &c) { return std::string(c.param.name); });

/*
 * A run for every user, by root under sudo -E, keeps the user's HOME: it
 * judges and mends what serves every user, and writes nothing in that
 * home, where root's files would stop the user's own host.
 */
TEST(Repair, ForEveryUserByRootWritesNothingInTheHomeItRanIn)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can run in another user's home";
	registered_home home;
	temp_dir root;
	// stage_host does its checking inside itself, and an ASSERT there would not end this test
	// without the wrapper.
	ASSERT_NO_FATAL_FAILURE(stage_host(home, root.path()));
	// --root puts what would go under /etc below a temporary folder, so the real system files are
	// not involved.
	ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path(), "--browser", "chromium"}).status, 0);
	const std::string manifest = root.path() + "/etc/chromium/native-messaging-hosts/" + manifest_name;
	// With 0600 only root can read the manifest, while the browsers that need it run as ordinary
	// users. This is the one fault the run for every user has to find, named system-modes below.
	fs::permissions(manifest, fs::perms(0600));
	/* What the user's own host needs: the presence folder's parent, gone. */
	fs::remove_all(home / "Library");
	(void)as_home_owner(home);

	// Doctor and repair are given the same options, so what one judges is what the other mends.
	const std::vector<std::string> system{"--system", "--root", root.path(), "--browser", "chromium"};
	auto doc = doctor_json(home, system);
	// Library is gone, which would be a problem in a run for one user. Here the sections about a
	// user's own files must be absent altogether, which section_of reports as a null pointer.
	for (const char *per_user : {"presence", "companion"})
		EXPECT_EQ(section_of(doc, per_user), nullptr) << per_user << " judged for every user:\n" << doc.dump(2);

	auto args = system;
	args.insert(args.begin(), {"repair", "--json"});
	auto r = home.bridge(args);
	auto after = parsed(r);
	EXPECT_EQ(r.status, 0) << after.dump(2);
	// Compared as a whole array, so a second problem mended along the way would fail too.
	EXPECT_EQ(after["mended"], json::array({"system-modes"})) << after.dump(2);
	EXPECT_FALSE(file_exists(home / "Library")) << after["steps"].dump(2);
	// The home was handed to nobody before the run, so an entry owned by uid 0 is one the run left
	// behind. The walk does not enter linked folders, and lstat judges a link itself.
	for (const auto &e : fs::recursive_directory_iterator(home.path())) {
		struct stat st {};
		ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
		EXPECT_NE(st.st_uid, 0u) << e.path() << " left to root by " << after["steps"].dump(2);
	}
}

/*
 * Root that cannot take the home owner's rights (no right to change its
 * ids) would judge and write as root there: it changes nothing, and says
 * whose rights it lacked.
 */
TEST(Repair, RootThatCannotTakeTheOwnersRightsChangesNothingInTheirHome)
{
#if !defined(__linux__)
	GTEST_SKIP() << "dropping the right to change ids is Linux's";
#else
	if (geteuid() != 0)
		GTEST_SKIP() << "only root can run in another user's home";
	registered_home home;
	fs::remove_all(home / "Library");
	(void)as_home_owner(home);
	run_options without_setuid;
	// Run in the child, so the test process keeps its own rights. A program that root executes
	// gains only capabilities still in the bounding set, so the tool starts as uid 0 but can
	// change neither its user nor its group ids.
	without_setuid.in_child = [] {
		(void)::prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0);
		(void)::prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0);
	};
	auto r = home.bridge({"repair", "--json"}, without_setuid);
	EXPECT_EQ(r.status, 77) << r.out << r.err;
	EXPECT_TRUE(contains(r.err, "cannot take the rights of nobody")) << r.err;
	EXPECT_FALSE(file_exists(home / "Library")) << r.out;
	// Not even a record of the attempt may be written: as root it would leave a folder in the home
	// that its owner could not change.
	EXPECT_FALSE(file_exists(home / ".local/state")) << r.out;
#endif
}

namespace {

/*
 * What a user may have made of the path root gives back, in a home (h)
 * beside a folder of root's outside it (out), and what must come of it.
 */
struct given_back {
	const char *name;
	std::function<void(const std::string &h, const std::string &out)> stage;   /* as root */
	std::string path;                  /* below the home */
	// Passed on to give_back with the path: true asks for everything below it as well, false for
	// the named entry alone.
	bool tree;
	bool gives;                        /* whether give_back says it did */
	// Left empty in the rows that are refused before anything in the home could change. Those rest
	// on the result and on the check of the outside folder.
	std::vector<std::pair<std::string, uid_t>> after;   /* below the home: whose each is afterwards */
};

void
PrintTo(const given_back &c, std::ostream *os)
{
	*os << c.name;
}

class GiveBack : public testing::TestWithParam<given_back> {};

uid_t
owner_of(const std::string &path)
{
	struct stat st {};
	// A failed lstat leaves st zeroed, and uid 0 is root. This check is what keeps an absent file
	// from passing as one that is still root's.
	EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
	return st.st_uid;
}

} // namespace

/* Root's one step in a user's home never reaches out of it, and gives nothing of the system away. */
TEST_P(GiveBack, ReachesNothingOutsideTheHome)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "only root changes owners";
	const auto &c = GetParam();
	temp_dir home, outside;
	// The folders outside have the same names as those below Library, so when Library is a link to
	// here, the row's path leads to a real file of root's and not to nothing.
	write_text(outside.path() + "/Application Support/Ravlo/system-file", "root's");
	c.stage(home.path(), outside.path());
	// Changes the home folder alone, not what stage put below it. Those entries still belong to
	// root when give_back starts.
	ASSERT_EQ(::lchown(home.path().c_str(), nobody, nobody), 0);
	// An empty answer means that it was given back; otherwise the text says why not. The next line
	// turns that into the row's gives.
	auto why = ravlo_bridge::give_back(home.path(), {home.path() + "/" + c.path, c.tree}, nobody);
	EXPECT_EQ(why.empty(), c.gives) << why;
	for (const auto &e : fs::recursive_directory_iterator(outside.path()))
		EXPECT_EQ(owner_of(e.path().string()), 0u) << e.path() << " given away";
	for (const auto &[p, uid] : c.after)
		EXPECT_EQ(owner_of(home.path() + "/" + p), uid) << p;
}

// In the first row Library itself stays root's: only the named path and what lies below it change
// hands, not the folders above. In the second, a link in the middle of the path makes the whole
// request fail, whereas a link at its end or in the tree changes owner itself.
INSTANTIATE_TEST_SUITE_P(Rows, GiveBack,
    testing::Values(
        given_back{"WhatRootLeftIsGivenBackWithItsTree",
            [](const std::string &h, const std::string &) { write_text(h + "/Library/Application Support/Ravlo/r", "x"); },
            "Library/Application Support", true, true,
            {{"Library", 0}, {"Library/Application Support", nobody}, {"Library/Application Support/Ravlo", nobody},
                {"Library/Application Support/Ravlo/r", nobody}}},
        given_back{"ALinkOnTheWayIsNotFollowed",
            [](const std::string &h, const std::string &out) { fs::create_symlink(out, h + "/Library"); },
            "Library/Application Support/Ravlo", true, false, {}},
        given_back{"ThePathALinkOutGivesTheLinkAlone",
            [](const std::string &h, const std::string &out) {
	            // The link is the last part of the path here. Its own owner may change, but the
	            // folder it points at, and what that holds, must remain root's.
	            fs::create_symlink(out + "/Application Support", h + "/Ravlo");
	            ASSERT_EQ(::lchown((h + "/Ravlo").c_str(), 0, 0), 0);
            },
            "Ravlo", true, true, {{"Ravlo", nobody}}},
        given_back{"ALinkInTheTreeIsNotFollowed",
            [](const std::string &h, const std::string &out) {
	            write_text(h + "/Ravlo/r", "x");
	            fs::create_symlink(out + "/Application Support", h + "/Ravlo/elsewhere");
            },
            "Ravlo", true, true, {{"Ravlo", nobody}, {"Ravlo/r", nobody}, {"Ravlo/elsewhere", nobody}}},
        given_back{"AHardLinkToAFileOfRootsIsNotGiven",
            [](const std::string &h, const std::string &out) {
	            fs::create_directories(h + "/Ravlo");
	            // Two hard links are two names for one file, so a change of owner made through the
	            // name in the home would also give away system-file outside it.
	            fs::create_hard_link(out + "/Application Support/Ravlo/system-file", h + "/Ravlo/record");
            },
            "Ravlo", true, true, {{"Ravlo", nobody}, {"Ravlo/record", 0}}},
        given_back{"AHardLinkNamedItselfIsRefused",
            [](const std::string &h, const std::string &out) {
	            // The same kind of link, but named directly. In a tree it is passed over and the
	            // rest succeeds; here there is nothing else to give, so the answer is a refusal.
	            fs::create_hard_link(out + "/Application Support/Ravlo/system-file", h + "/host");
            },
            "host", false, false, {{"host", 0}}},
        given_back{"AnotherUsersFileInTheTreeStaysTheirs",
            [](const std::string &h, const std::string &) {
	            write_text(h + "/Ravlo/theirs", "x");
	            // A uid that is neither root's nor the home owner's. Only what root left may be
	            // given back, so this file keeps its owner while root-left beside it changes
	            // hands.
	            ASSERT_EQ(::chown((h + "/Ravlo/theirs").c_str(), 12345, 12345), 0);
	            write_text(h + "/Ravlo/root-left", "x");
            },
            "Ravlo", true, true, {{"Ravlo", nobody}, {"Ravlo/root-left", nobody}, {"Ravlo/theirs", 12345}}},
        given_back{"APathOutOfTheHomeByDotsIsRefused",
            [](const std::string &, const std::string &) {},
            "../x", true, false, {}}),
    [](const testing::TestParamInfo<given_back> &c) { return std::string(c.param.name); });
