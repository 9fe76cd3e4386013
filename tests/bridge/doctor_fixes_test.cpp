/*
 * Every fix the doctor prints is a promise. Each broken state (see
 * broken_states.h) is staged afresh for each way a fix reaches a user: the
 * text report's commands pasted into a shell that lacks the doctor's
 * variables; doctor --json's argv run as given (no shell); and repair. Each
 * time the doctor must pass that section afterwards. Where only a person
 * (or an administrator) can mend it, the document carries no commands and
 * repair says why it left it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"
#include "broken_states.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


/* The failed checks of a section, by id. */
std::vector<std::string>
failed_ids(const json &sec)
{
	std::vector<std::string> ids;
	for (const auto &c : sec["checks"])
		if (c["state"] == "failed")
			ids.push_back(c["id"]);
	return ids;
}

std::string
on_path(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return name;
	for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
		if (file_exists(std::string(dir) + "/" + name))
			return std::string(dir) + "/" + name;
	return name;
}

/* Runs one command of a fix as the application would: argv as given, no shell. */
run_result
run_step(const fake_home &home, const std::vector<std::string> &argv, run_options env)
{
	env.args.assign(argv.begin() + 1, argv.end());
	env.env.emplace("HOME", home.path());
	env.env.emplace("XDG_CONFIG_HOME", std::nullopt);
	env.env.emplace("XDG_DATA_HOME", std::nullopt);
	return run_program(on_path(argv[0]), env);
}

/* The failed check of the section that comes first, as the document holds it; null when none. */
json
first_failure(const json &sec)
{
	for (const auto &c : sec["checks"])
		if (!c["ok"].get<bool>() && c["problem"].is_object())
			return c;
	return json();
}

bool
needs_sudo(const json &fix)
{
	if (!fix.is_array())
		return false;
	return std::any_of(fix.begin(), fix.end(), [](const json &argv) { return argv[0] == "sudo"; });
}

/* Whether every administrator's step of fix gives back what root left: root's repair takes those itself. */
bool
sudo_only_gives_back(const json &fix)
{
	return fix.is_array() && std::all_of(fix.begin(), fix.end(), [](const json &argv) {
		return argv[0] != "sudo" || (argv.size() > 1 && argv[1] == "chown");
	});
}

/* One row staged: its home, its staging tree, how the doctor is run there. */
struct staged {
	std::unique_ptr<registered_home> home;
	std::unique_ptr<temp_dir> root;
	run_options env;                  /* the row's user and variables, for the doctor and repair */
	run_options fixer;                /* who pastes and runs the fix: the home's owner where root runs the doctor */
	std::vector<std::string> args;    /* the doctor's options */
	json check;                       /* the first failed check of the row's section */
};

/* Stages the row and finds it failing; false (with the reason) when the row cannot run here. */
bool
stage(const broken_state &row, staged &st)
{
	if (row.needs_root_to_stage && ::geteuid() != 0)
		return false;
	st.home = std::make_unique<registered_home>(row.home_name);
	st.root = std::make_unique<temp_dir>();
	auto &home = *st.home;
	row.stage(home, st.root->path());
	if (testing::Test::HasFatalFailure())
		return false;
	st.env = row.plain_user || row.root_in_users_home ? as_home_owner(home) : run_options{};
	st.fixer = st.env;
	if (row.root_in_users_home)
		st.env = run_options{};
	if (row.left_by_root) {
		row.left_by_root(home);
		if (testing::Test::HasFatalFailure())
			return false;
	}
	st.env.env.emplace("RAVLO_POLICY_ROOT", home / "policy-root");
	for (const auto &[name, value] : row.env)
		st.env.env[name] = value.rfind("HOME/", 0) == 0 ? home / value.substr(5) : value;
	st.fixer.env = st.env.env;
	for (const auto &a : row.doctor_args)
		st.args.push_back(a == "ROOT" ? st.root->path() : a);

	int status = -1;
	auto before = doctor_json(home, st.args, st.env, &status);
	const json *sec = section_of(before, row.section);
	EXPECT_NE(sec, nullptr) << before.dump(2);
	if (sec == nullptr)
		return false;
	EXPECT_EQ(status, 1) << before.dump(2);
	st.check = first_failure(*sec);
	EXPECT_TRUE(st.check.is_object()) << sec->dump(2);
	return st.check.is_object();
}

/* The section passes now, and what earlier moves put aside is still there. */
void
expect_mended(const broken_state &row, const staged &st, const std::string &by)
{
	auto after = doctor_json(*st.home, st.args, st.env);
	const json *mended = section_of(after, row.section);
	ASSERT_NE(mended, nullptr) << after.dump(2);
	EXPECT_EQ(failed_ids(*mended), std::vector<std::string>{}) << by << "\n" << mended->dump(2);
	for (const auto &[file, bytes] : row.kept)
		EXPECT_EQ(read_file(*st.home / file), bytes) << file << " lost to " << by;
}

/* The commands of the text report's fix under the check, as printed by tool. */
std::string
printed_fix(const staged &st, const std::string &tool = bridge_path)
{
	run_options env = st.env;
	auto args = st.args;
	args.insert(args.begin(), "doctor");
	auto text = st.home->bridge_at(tool, args, env);
	/* The check's label: its message up to the detail, which may hold a path JSON shows altered. */
	std::string message = st.check["message"];
	std::string line = fix_under(text.out, message.substr(0, message.find(": ")));
	/* The document's sentence is the same up to the commands; withheld there, its reason replaces them. */
	const auto &p = st.check["problem"];
	std::string sentence = p["text"];
	auto reason = sentence.find(" (the fix names ");
	std::string before_commands = reason != std::string::npos
	                                  ? sentence.substr(0, reason) + ": "
	                                  : sentence.substr(0, sentence.size() - p["fix_shell"].get<std::string>().size());
	EXPECT_EQ(line.rfind(before_commands, 0), 0u) << line << "\n" << sentence << "\n" << text.out;
	return line.size() > before_commands.size() ? line.substr(before_commands.size()) : std::string();
}

class EveryFix : public testing::TestWithParam<broken_state> {};

} // namespace

/* The fix as the text report prints it, pasted into a shell without the doctor's variables. */
TEST_P(EveryFix, PrintedAndPastedMendsWhatItClaims)
{
	const auto &row = GetParam();
	staged st;
	if (!stage(row, st))
		GTEST_SKIP() << "not staged: " << (row.needs_root_to_stage ? "another user's files need root" : "see above");
	const auto &fix = st.check["problem"]["fix"];
	if (row.how == mender::person || row.how == mender::not_run)
		GTEST_SKIP() << "no command to paste: " << st.check["problem"]["text"];
	if (needs_sudo(fix))
		GTEST_SKIP() << "an administrator's step (" << st.check["problem"]["fix_shell"]
		             << "): its argv is run by the JSON row, each step as the user it needs";
	auto commands = printed_fix(st);
	ASSERT_FALSE(commands.empty());
	run_options shell = st.fixer;
	for (const auto &[name, value] : row.env)
		shell.env.erase(name);
	shell.env.emplace("XDG_CONFIG_HOME", std::nullopt);
	shell.env.emplace("XDG_DATA_HOME", std::nullopt);
	shell.env["HOME"] = st.home->path();
	/* $'…' words, for bytes a terminal must not get raw, are bash's and zsh's, not dash's. */
	shell.args = {"-c", commands};
	auto ran = run_program(contains(commands, "$'") ? "/bin/bash" : "/bin/sh", shell);
	ASSERT_EQ(ran.status, 0) << commands << "\n" << ran.out << ran.err;
	expect_mended(row, st, commands);
}

/* The fix as doctor --json carries it, each argv run as given, no shell. */
TEST_P(EveryFix, CarriedInJsonMendsWhatItClaims)
{
	const auto &row = GetParam();
	staged st;
	if (!stage(row, st))
		GTEST_SKIP() << "not staged: " << (row.needs_root_to_stage ? "another user's files need root" : "see above");
	const auto &problem = st.check["problem"];
	if (row.how == mender::person) {
		EXPECT_TRUE(problem["fix"].is_null()) << problem.dump(2);
		return;
	}
	if (row.how == mender::text_only) {
		/* An argv with U+FFFD would name another path: none is carried, and the reason is. */
		EXPECT_TRUE(problem["fix"].is_null()) << problem.dump(2);
		EXPECT_TRUE(contains(problem["text"], "not valid UTF-8")) << problem.dump(2);
		return;
	}
	ASSERT_TRUE(problem["fix"].is_array()) << problem.dump(2);
	const bool root = ::geteuid() == 0;
	if (row.how == mender::not_run) {
		/* It registers for all users: the real system folders, which a test leaves alone. */
		auto last = problem["fix"].back().get<std::vector<std::string>>();
		EXPECT_NE(std::find(last.begin(), last.end(), "--system"), last.end()) << problem.dump(2);
		if (!root) {
			EXPECT_EQ(last.front(), "sudo") << problem.dump(2);
		}
		return;
	}
	const auto fix = problem["fix"].get<std::vector<std::vector<std::string>>>();
	if (!root && needs_sudo(problem["fix"]))
		GTEST_SKIP() << "the fix needs root (" << problem["fix_shell"] << ")";
	for (const auto &argv : fix) {
		/* An administrator's step: what sudo would run, as root. */
		bool admin = argv.front() == "sudo" && root;
		auto ran = admin ? run_step(*st.home, {argv.begin() + 1, argv.end()}, run_options{})
		                 : run_step(*st.home, argv, st.fixer);
		ASSERT_EQ(ran.status, 0) << problem["fix_shell"] << "\n" << ran.out << ran.err;
	}
	expect_mended(row, st, problem["fix_shell"]);
}

/* repair runs what needs neither sudo nor a person, paths JSON cannot carry included, and leaves the rest, saying why. */
TEST_P(EveryFix, RepairMendsWhatNeedsNoPerson)
{
	const auto &row = GetParam();
	staged st;
	if (!stage(row, st))
		GTEST_SKIP() << "not staged: " << (row.needs_root_to_stage ? "another user's files need root" : "see above");
	const auto &problem = st.check["problem"];
	auto args = st.args;
	args.insert(args.begin(), {"repair", "--json"});
	auto r = st.home->bridge(args, st.env);
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
	ASSERT_TRUE(doc["steps"].is_array()) << doc.dump(2);
	/* repair takes the steps as built: a path JSON cannot carry is no reason to leave them. */
	bool root_gives_back = row.root_in_users_home && sudo_only_gives_back(problem["fix"]);
	bool left_to_others = row.how == mender::person || row.how == mender::not_run ||
	                      (needs_sudo(problem["fix"]) && !root_gives_back);
	if (left_to_others) {
		EXPECT_EQ(r.status, 1) << doc.dump(2);
		bool said = false;
		for (const auto &step : doc["steps"])
			if (step["code"] == problem["code"]) {
				EXPECT_FALSE(step["ran"].get<bool>()) << step.dump(2);
				EXPECT_TRUE(step["why"].is_string()) << step.dump(2);
				said = true;
			}
		EXPECT_TRUE(said) << "repair says nothing of " << problem["code"] << "\n" << doc["steps"].dump(2);
		return;
	}
	for (const auto &step : doc["steps"])
		if (step["ran"].get<bool>()) {
			EXPECT_NE(step["argv"][0], "sudo") << step.dump(2);
		}
	const json *sec = section_of(doc, row.section);
	ASSERT_NE(sec, nullptr) << doc.dump(2);
	EXPECT_EQ(failed_ids(*sec), std::vector<std::string>{}) << doc["steps"].dump(2) << "\n" << sec->dump(2);
	expect_mended(row, st, "repair");
}

INSTANTIATE_TEST_SUITE_P(BrokenStates, EveryFix, testing::ValuesIn(broken_states()),
    [](const testing::TestParamInfo<broken_state> &row) { return std::string(row.param.name); });

/*
 * The tool kept in a folder whose name holds a newline and a byte that is
 * not UTF-8: the text report names it as $'…', which shows every byte and
 * still runs it when pasted. One row a broken state whose fix runs the tool.
 */
class FromAToolPathWithANewlineAndANonUtf8Byte : public testing::TestWithParam<const char *> {};

TEST_P(FromAToolPathWithANewlineAndANonUtf8Byte, ThePrintedFixPastedRunsTheToolAndMends)
{
	const broken_state *row = broken_state_named(GetParam());
	ASSERT_NE(row, nullptr) << GetParam();
	temp_dir bin;
	const std::string tool = bin.path() + "/tools\nof caf\xe9/ravlo-bridge";
	fs::create_directories(fs::path(tool).parent_path());
	fs::copy_file(bridge_path, tool);
	fs::permissions(tool, fs::perms::owner_all);
	staged st;
	ASSERT_TRUE(stage(*row, st));
	auto commands = printed_fix(st, tool);
	EXPECT_TRUE(contains(commands, "$'" + bin.path() + "/tools\\nof caf\\xe9/ravlo-bridge'")) << commands;
	EXPECT_FALSE(contains(commands, "\n")) << commands;
	run_options shell = st.fixer;
	shell.env["HOME"] = st.home->path();
	shell.env.emplace("XDG_CONFIG_HOME", std::nullopt);
	shell.env.emplace("XDG_DATA_HOME", std::nullopt);
	shell.args = {"-c", commands};
	auto ran = run_program("/bin/bash", shell);
	ASSERT_EQ(ran.status, 0) << commands << "\n" << ran.out << ran.err;
	expect_mended(*row, st, commands);
}

INSTANTIATE_TEST_SUITE_P(BrokenStates, FromAToolPathWithANewlineAndANonUtf8Byte,
    testing::Values("ManifestMissing", "AFileWhereNativeMessagingHostsGoes", "HalfWrittenPresenceRecord"),
    [](const testing::TestParamInfo<const char *> &row) { return std::string(row.param); });

namespace {

/* The states whose verdict rests on the home owner's rights: root in that home must reach the same one. */
std::vector<broken_state>
owners_rights_states()
{
	std::vector<broken_state> rows;
	for (const auto &row : broken_states())
		if (row.plain_user || row.root_in_users_home)
			rows.push_back(row);
	return rows;
}

/* What in the home belongs to root, the home too. */
std::vector<std::string>
roots_in(const fake_home &home)
{
	std::vector<std::string> found;
	struct stat st {};
	if (::lstat(home.path().c_str(), &st) == 0 && st.st_uid == 0)
		found.push_back(home.path());
	for (const auto &e : fs::recursive_directory_iterator(home.path()))
		if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == 0)
			found.push_back(e.path().string());
	return found;
}

class AsRootInTheUsersHome : public testing::TestWithParam<broken_state> {};

} // namespace

/*
 * sudo -E, or macOS's sudo, keeps HOME: root's doctor finds what the
 * owner's finds, with the same fixes, and root's repair mends it and
 * leaves nothing of root's in the home, giving back what root left.
 */
TEST_P(AsRootInTheUsersHome, JudgesAsTheOwnerAndLeavesNothingOfRoots)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root can run in another user's home";
	const auto &row = GetParam();
	staged st;
	if (!stage(row, st))
		GTEST_SKIP() << "not staged: see above";
	run_options root = st.fixer;
	root.in_child = nullptr;
	int owners = -1, roots = -1;
	auto as_owner = doctor_json(*st.home, st.args, st.fixer, &owners);
	auto as_root = doctor_json(*st.home, st.args, root, &roots);
	EXPECT_EQ(roots, owners) << as_root.dump(2);
	EXPECT_EQ(as_root["problems"], as_owner["problems"]) << "root's:\n"
	                                                      << as_root["problems"].dump(2) << "\nthe owner's:\n"
	                                                      << as_owner["problems"].dump(2);

	auto args = st.args;
	args.insert(args.begin(), {"repair", "--json"});
	auto r = st.home->bridge(args, root);
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
	const json *sec = section_of(doc, row.section);
	ASSERT_NE(sec, nullptr) << doc.dump(2);
	EXPECT_EQ(failed_ids(*sec), std::vector<std::string>{}) << doc["steps"].dump(2) << "\n" << sec->dump(2);
	EXPECT_EQ(roots_in(*st.home), std::vector<std::string>{}) << doc["steps"].dump(2);
	/* As the owner sees it, too. */
	auto after = doctor_json(*st.home, st.args, st.fixer);
	const json *owners_after = section_of(after, row.section);
	ASSERT_NE(owners_after, nullptr) << after.dump(2);
	EXPECT_EQ(failed_ids(*owners_after), std::vector<std::string>{}) << owners_after->dump(2);
}

INSTANTIATE_TEST_SUITE_P(BrokenStates, AsRootInTheUsersHome, testing::ValuesIn(owners_rights_states()),
    [](const testing::TestParamInfo<broken_state> &row) { return std::string(row.param.name); });

/* The text report prints what the document holds: the same fix, word for word. */
TEST(DoctorFixes, TheTextReportPrintsTheDocumentsFix)
{
	registered_home home;
	home.edit_chromium([](json &m) { m["path"] = "ravlo-native-messaging"; });
	run_options env;
	auto doc = doctor_json(home, {}, env);
	const json *sec = section_of(doc, "chromium");
	ASSERT_NE(sec, nullptr);
	std::string shell;
	for (const auto &c : (*sec)["checks"])
		if (c["state"] == "failed")
			shell = c["problem"]["fix_shell"];
	ASSERT_FALSE(shell.empty()) << sec->dump(2);
	auto text = home.bridge({"doctor"});
	EXPECT_EQ(text.status, 1);
	EXPECT_NE(fix_under(text.out, "host path is absolute").find(shell), std::string::npos) << text.out;
}

/* The support folder is the application's too: its fix removes the host's own half-written records, and only those. */
TEST(DoctorFixes, OnlyTheHostsOwnTemporariesAreRemoved)
{
	registered_home home;
	const std::string folder = home / "Library/Application Support/Ravlo";
	const std::string theirs[] = {folder + "/Big Movie.mkv.tmp.99999999", folder + "/library.sqlite.tmp.99999999",
	    folder + "/companion-presence-safari.json.tmp.99999999", folder + "/companion-presence.json.tmp.x1",
	    folder + "/companion-presence.json.tmp.99999999.old"};
	for (const auto &f : theirs)
		write_text(f, "the application's");
	/* A host that still runs is still writing its own. */
	const std::string live = folder + "/companion-presence-edge.json.tmp." + std::to_string(getpid());
	write_text(live, "{\"last");
	const std::string ours = folder + "/companion-presence-firefox.json.tmp.99999999";
	write_text(ours, "{");
	run_options env;
	auto doc = doctor_json(home, {}, env);
	auto check = doctor_check(doc, "companion", "presence-leftovers");
	ASSERT_TRUE(check.is_object()) << doc.dump(2);
	const auto &fix = check["problem"]["fix"];
	ASSERT_EQ(fix.size(), 1u) << check.dump(2);
	auto ran = run_step(home, fix[0].get<std::vector<std::string>>(), env);
	ASSERT_EQ(ran.status, 0) << check.dump(2) << ran.out << ran.err;
	EXPECT_TRUE(contains(ran.out, "removed 1 half-written presence record from")) << ran.out;
	EXPECT_FALSE(file_exists(ours));
	EXPECT_EQ(read_file(live), "{\"last");
	for (const auto &f : theirs)
		EXPECT_EQ(read_file(f), "the application's") << f;
}

namespace {

/* One failure met by install and by the doctor: install's advice must be the doctor's fix, or its start. */
struct same_failure {
	const char *name;
	std::function<run_options(fake_home &)> stage;
	std::vector<std::string> args;   /* for both commands */
	std::string section;
	std::string advice_after;        /* what precedes the commands in install's message */
	bool whole_fix;                  /* install's advice is the whole fix, not its first steps */
};

void
PrintTo(const same_failure &c, std::ostream *os)
{
	*os << c.name;
}

class InstallAndDoctor : public testing::TestWithParam<same_failure> {};

} // namespace

TEST_P(InstallAndDoctor, AdviseTheSameCommands)
{
	const auto &c = GetParam();
	fake_home home({".config/chromium"});
	auto env = c.stage(home);
	if (HasFatalFailure())
		return;
	auto doc = doctor_json(home, c.args, env);
	const json *sec = section_of(doc, c.section);
	ASSERT_NE(sec, nullptr) << doc.dump(2);
	auto check = first_failure(*sec);
	ASSERT_TRUE(check.is_object()) << sec->dump(2);
	std::string fix = check["problem"]["fix_shell"];

	auto args = c.args;
	args.insert(args.begin(), "install");
	auto r = home.bridge(args, env);
	EXPECT_NE(r.status, 0);
	auto at = r.err.find(c.advice_after);
	ASSERT_NE(at, std::string::npos) << r.err;
	auto advice = r.err.substr(at + c.advice_after.size());
	advice = advice.substr(0, advice.find_first_of("\n"));
	if (auto mends = advice.find(" mends it"); mends != std::string::npos)
		advice = advice.substr(0, mends);
	if (c.whole_fix)
		EXPECT_EQ(advice, fix) << r.err;
	else
		EXPECT_EQ(fix.rfind(advice + " && ", 0), 0u) << "install: " << advice << "\ndoctor:  " << fix;
}

INSTANTIATE_TEST_SUITE_P(OnePlanner, InstallAndDoctor,
    testing::Values(
        same_failure{"AHostsFolderItsOwnerCannotWrite",
            [](fake_home &h) {
	            h.mkdir(".config/chromium/NativeMessagingHosts");
	            fs::permissions(h / ".config/chromium/NativeMessagingHosts", fs::perms(0555));
	            return as_home_owner(h);
            },
            {"--browser", "chromium", "--host", recording_host_path}, "chromium", "is yours but not writable: ", false},
        same_failure{"AHostsFolderItsOwnerCannotEvenSearch",
            [](fake_home &h) {
	            h.mkdir(".config/chromium/NativeMessagingHosts");
	            fs::permissions(h / ".config/chromium/NativeMessagingHosts", fs::perms(0000));
	            return as_home_owner(h);
            },
            {"--browser", "chromium", "--host", recording_host_path}, "chromium", "is yours but not writable: ", false},
        same_failure{"MacosFoldersOnLinuxWithNoHostYet",
            [](fake_home &h) {
	            h.mkdir("Library/Application Support/Google/Chrome");
	            return run_options{};
            },
            {"--layout", "macos", "--browser", "chrome"}, "chrome", "Put it there and register it: ", true},
        same_failure{"FoldersMovedByXdgConfigHomeWithNoHostYet",
            [](fake_home &h) {
	            h.mkdir("xdg/chromium");
	            run_options o;
	            o.env.emplace("XDG_CONFIG_HOME", h / "xdg");
	            return o;
            },
            {"--browser", "chromium"}, "chromium", "Put it there and register it: ", true}),
    [](const testing::TestParamInfo<same_failure> &c) { return std::string(c.param.name); });
