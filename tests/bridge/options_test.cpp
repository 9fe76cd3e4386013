/*
 * The command line, walked from the tool's own table: each command takes
 * its own options, in both spellings, refuses every other one before it
 * touches anything, and its --help line lists exactly what it takes. An
 * option meant once is refused when given again, rather than the last one
 * quietly winning; a repeatable one gathers every value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "bridge_tool.h"
#include "options.h"

using namespace ravlo_test;
namespace rb = ravlo_bridge;
namespace fs = std::filesystem;

namespace {

/* A value each option accepts, so that only the command decides. */
std::string
value_for(const fake_home &home, const rb::option_spec &o)
{
	// Held as a std::string so that the == tests below compare characters and not pointers.
	const std::string name = o.name;
	if (name == "--layout")
		return "linux";
	if (name == "--browser")
		return "chromium";
	if (name == "--extension-id" || name == "--remove-extension-id")
		return "abcdefghijklmnopabcdefghijklmnop";
	if (name == "--firefox-extension-id")
		return "dev@example.org";
	if (name == "--timeout")
		return "1";
	// Every option not named above gets a path below the home. A new option whose value is a
	// number, an id or a fixed word needs its own branch, or the test that each command accepts
	// its own options would fail on the value.
	return home / "somewhere";
}

/* The options that --help's line (and its continuation lines) lists for a command. */
std::set<std::string>
help_options(const std::string &help, const std::string &command)
{
	std::set<std::string> found;
	// The space after the name keeps install from matching the line for install-host. The second
	// search covers a command with nothing after its name on the line.
	auto at = help.find("\n  " + command + " ");
	if (at == std::string::npos)
		at = help.find("\n  " + command + "\n");
	// An empty set compares equal only for a command that has no options in the table, so a
	// command with options that is missing from the help fails in the caller.
	if (at == std::string::npos)
		return found;
	// Starts one past the newline that was matched, so the first line read is the usage line
	// itself and not an empty one.
	std::istringstream in(help.substr(at + 1));
	std::string line;
	bool first = true;
	while (std::getline(in, line)) {
		/* The usage line, then lines that carry on its options, until the summary. */
		if (!first && line.find(" [--") == std::string::npos)
			break;
		first = false;
		// For "[--host PATH]" p is 0 and the space is found at 7, so six characters from 1 give
		// "--host". For a flag such as "[--json]" the closing bracket ends the name instead. The
		// search then goes on from p + 1 for further options on the line.
		for (auto p = line.find("[--"); p != std::string::npos; p = line.find("[--", p + 1)) {
			auto end = line.find_first_of(" ]", p + 1);
			found.insert(line.substr(p + 1, end - p - 1));
		}
	}
	return found;
}

/* Every path under home, so that a refused command is seen to have written nothing. */
std::set<std::string>
tree_of(const fake_home &home)
{
	// Records names only, which is enough to see a new file or folder; snapshot, further down,
	// records contents as well.
	std::set<std::string> paths;
	for (const auto &e : std::filesystem::recursive_directory_iterator(home.path()))
		paths.insert(e.path().string());
	return paths;
}

/* "$H" is the home, "$HOST" a host that works, "$RECORDER" one that leaves a file when started. */
std::vector<std::string>
expand(const fake_home &home, const std::vector<std::string> &args)
{
	std::vector<std::string> out;
	// Taken by copy, since the words are replaced inside the string and the rows are shared
	// constants.
	for (auto a : args) {
		// $HOST has to be replaced before $H, which is its beginning: the other way round, $HOST
		// would turn into the home path followed by OST. The search resumes after the inserted
		// value, so a value that itself held the word could not be expanded over and over.
		for (const auto &[word, value] : std::vector<std::pair<std::string, std::string>>{
		         {"$RECORDER", home / "bin/recorder"}, {"$HOST", recording_host_path}, {"$H", home.path()}})
			for (auto at = a.find(word); at != std::string::npos; at = a.find(word, at + value.size()))
				a.replace(at, word.size(), value);
		out.push_back(a);
	}
	return out;
}

/*
 * Each once-option given twice, with values that would each have worked:
 * a tool that let the last one win would write, or start a host, here.
 */
struct once_row {
	// Shown for the row when a test prints its parameter.
	const char *name;
	// The spelling expected in the error message, and also what EachHasARow compares with the
	// tool's table, so it must match the option's name there exactly.
	const char *option;
	// May hold the words that expand replaces, as the home's path is not known when this table is
	// built.
	std::vector<std::string> args;
};

// In several rows the first value names something that does not exist and the second something
// that works, so letting the last one win would get as far as acting. With --host the second value
// is the recorder, which would leave its file. The --layout and --user-data-dir rows use the =
// spelling for the second value, so that mixing the two forms is counted as a repeat too.
const once_row once_rows[] = {
    {"a second --user is refused", "--user", {"install", "--user", "--user", "--host", "$HOST"}},
    {"a second --system is refused", "--system",
        {"install", "--system", "--system", "--root", "$H/root", "--host", "$HOST"}},
    {"a second --root is refused", "--root",
        {"install", "--system", "--root", "$H/elsewhere", "--root", "$H/root", "--host", "$HOST"}},
    {"a second --layout is refused", "--layout", {"install", "--layout", "macos", "--layout=linux", "--host", "$HOST"}},
    {"a second --host is refused before any host runs", "--host",
        {"doctor", "--host", "/nonexistent/host", "--host", "$RECORDER"}},
    {"a second --host is refused before send starts one", "--host",
        {"send", R"({"action":"ping"})", "--host", "/nonexistent/host", "--host", "$RECORDER"}},
    {"a second --host is refused before install registers one", "--host",
        {"install", "--host", "/nonexistent/host", "--host", "$HOST"}},
    {"a second --app is refused", "--app", {"install", "--app", "$H/Gone.app", "--app", "$H/Ravlo.app"}},
    {"a second --from is refused", "--from", {"install-host", "--from", "/nonexistent/host", "--from", "$HOST"}},
    {"a second --user-data-dir is refused", "--user-data-dir",
        {"install", "--user-data-dir", "$H/profile-a", "--user-data-dir=$H/profile-b", "--host", "$HOST"}},
    {"a second --force is refused", "--force", {"install", "--force", "--force", "--host", "$HOST"}},
    {"a second --timeout is refused", "--timeout",
        {"doctor", "--timeout", "1", "--timeout", "2", "--host", "$RECORDER"}},
    {"a second --json is refused", "--json", {"doctor", "--json", "--json", "--host", "$RECORDER"}},
};

// GoogleTest finds this function through the row's namespace and uses it to show a parameter;
// without it a failing row would be printed as raw bytes.
void
PrintTo(const once_row &row, std::ostream *out)
{
	*out << row.name;
}

class OnceOptions : public testing::TestWithParam<once_row> {};

/*
 * A repeatable option given twice: both values take effect. Each row runs
 * before (when not empty), then args, then checks what was written.
 */
struct repeat_row {
	const char *name;
	// An earlier command that prepares the home, needed by the removal row, which must have ids
	// registered before it can take them away.
	std::vector<std::string> before;
	std::vector<std::string> args;
	// Receives the home after both commands and the result of args, not that of before.
	std::function<void(const fake_home &, const run_result &)> check;
};

// A value that is not an array of strings makes get throw, and GoogleTest reports that as a
// failure of the test.
std::vector<std::string>
chromium_origins(const fake_home &home)
{
	return read_json(home.chromium_manifest())["allowed_origins"].get<std::vector<std::string>>();
}

bool
has(const std::vector<std::string> &list, const std::string &item)
{
	return std::find(list.begin(), list.end(), item) != list.end();
}

// The letters p down to a, written twice: 32 letters from the allowed range, and unlike dev_id. It
// has to be defined above repeat_rows, which copies it into its rows while the program's globals
// are being set up in order.
const std::string second_dev_id = "ponmlkjihgfedcbaponmlkjihgfedcba";

const repeat_row repeat_rows[] = {
    {"every --extension-id given is allowed", {},
        {"install", "--host", "$HOST", "--extension-id", dev_id, "--extension-id=" + second_dev_id},
        [](const fake_home &home, const run_result &) {
	        auto origins = chromium_origins(home);
	        EXPECT_TRUE(has(origins, "chrome-extension://" + dev_id + "/")) << testing::PrintToString(origins);
	        EXPECT_TRUE(has(origins, "chrome-extension://" + second_dev_id + "/")) << testing::PrintToString(origins);
        }},
    {"every --firefox-extension-id given is allowed", {},
        {"install", "--host", "$HOST", "--firefox-extension-id", "a@example.org", "--firefox-extension-id",
            "b@example.org"},
        [](const fake_home &home, const run_result &) {
	        auto ids = read_json(home.firefox_manifest())["allowed_extensions"].get<std::vector<std::string>>();
	        EXPECT_TRUE(has(ids, "a@example.org") && has(ids, "b@example.org")) << testing::PrintToString(ids);
        }},
    {"every --browser given is acted on, and no other", {},
        {"install", "--host", "$HOST", "--browser", "chromium", "--browser=firefox"},
        [](const fake_home &home, const run_result &r) {
	        EXPECT_TRUE(file_exists(home.chromium_manifest())) << r.out;
	        EXPECT_TRUE(file_exists(home.firefox_manifest())) << r.out;
	        // The fixture's home has a Vivaldi folder, so Vivaldi would be a candidate too; its
	        // lack of a manifest folder shows that --browser limited the run.
	        EXPECT_FALSE(file_exists(home / ".config/vivaldi/NativeMessagingHosts")) << r.out;
        }},
    {"every --remove-extension-id given is removed",
        {"install", "--host", "$HOST", "--extension-id", dev_id, "--extension-id", second_dev_id},
        {"install", "--host", "$HOST", "--remove-extension-id", dev_id, "--remove-extension-id", second_dev_id},
        [](const fake_home &home, const run_result &) {
	        // Both ids were registered by the row's first command, so their absence now is the
	        // work of the removal. The built-in companion id must survive it.
	        auto origins = chromium_origins(home);
	        EXPECT_FALSE(has(origins, "chrome-extension://" + dev_id + "/")) << testing::PrintToString(origins);
	        EXPECT_FALSE(has(origins, "chrome-extension://" + second_dev_id + "/")) << testing::PrintToString(origins);
	        EXPECT_TRUE(has(origins, std::string("chrome-extension://") + companion_id + "/"));
        }},
};

void
PrintTo(const repeat_row &row, std::ostream *out)
{
	*out << row.name;
}

class RepeatableOptions : public testing::TestWithParam<repeat_row> {};

} // namespace

TEST_P(OnceOptions, Refused)
{
	const auto &row = GetParam();
	// Holds the folders the rows name with $H, so that a row is refused for its repeated option
	// and not for a folder that is missing.
	fake_home home({".config/chromium", ".mozilla", "root", "elsewhere", "profile-a", "profile-b"});
	// Leaves the file started in the home as soon as it runs, then reads its input to the end, so
	// a host that was launched can be detected afterwards.
	write_script(home / "bin/recorder", "echo started >> \"$HOME/started\"\ncat >/dev/null\n");
	// Gives the second --app value a bundle with a host inside, which a tool that took the last
	// value could register.
	write_script(home / "Ravlo.app/Contents/Helpers/ravlo-native-messaging", "cat >/dev/null\n");
	// Both folders of the --root row get a host, so neither of the two values is the poorer
	// choice.
	ASSERT_EQ(home.bridge({"install-host", "--system", "--root", home / "elsewhere", "--from", recording_host_path})
	              .status,
	    0);
	ASSERT_EQ(home.bridge({"install-host", "--system", "--root", home / "root", "--from", recording_host_path}).status,
	    0);
	// Taken after all the staging above, since the scripts and hosts put there would otherwise
	// count as something the refused command wrote.
	const auto before = tree_of(home);
	run_options no_input;
	no_input.chunks = {""};
	auto r = home.bridge(expand(home, row.args), no_input);
	EXPECT_EQ(r.status, 64) << r.out << r.err;
	// The status alone would also fit other usage mistakes, so the message has to name the option
	// and the reason.
	EXPECT_TRUE(contains(r.err, std::string(row.option) + " is given more than once")) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_FALSE(file_exists(home / "started")) << "a host was started";
	EXPECT_EQ(tree_of(home), before) << "something was written";
}

INSTANTIATE_TEST_SUITE_P(Rows, OnceOptions, testing::ValuesIn(once_rows), row_promise_name<once_row>);

/* Not a row's promise but the table's: no option meant once is left without a row. */
TEST(OnceOptions, EachHasARow)
{
	// Starts from the tool's own table: giving the tool a new option that is not repeatable fails
	// here until once_rows has a row for it. This is a plain test beside the parameterised ones,
	// which run under the prefix Rows/, so the two suites do not clash.
	for (const auto &o : rb::option_table()) {
		if (o.repeatable)
			continue;
		bool found = std::any_of(std::begin(once_rows), std::end(once_rows),
		    [&](const once_row &r) { return std::string(r.option) == o.name; });
		EXPECT_TRUE(found) << o.name << " has no row in once_rows";
	}
}

TEST_P(RepeatableOptions, GatherEveryValue)
{
	const auto &row = GetParam();
	fake_home home({".config/chromium", ".config/vivaldi", ".mozilla"});
	// The preparing command has to succeed before the row's own runs; stopping here keeps a
	// failure in it from being read as a failure to gather values.
	if (!row.before.empty()) {
		auto first = home.bridge(expand(home, row.before));
		ASSERT_EQ(first.status, 0) << first.out << first.err;
	}
	auto r = home.bridge(expand(home, row.args));
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	row.check(home, r);
}

INSTANTIATE_TEST_SUITE_P(Rows, RepeatableOptions, testing::ValuesIn(repeat_rows), row_promise_name<repeat_row>);

/* main runs whatever a command row names: a row without a function could only crash. */
TEST(Options, EachCommandRowCarriesItsFunction)
{
	for (const auto &command : rb::command_table())
		EXPECT_NE(command.run, nullptr) << command.name;
	for (const auto &o : rb::option_table())
		EXPECT_NE(o.set, nullptr) << o.name;
}

// Pairs every command with every option. An option in the command's own list must parse, and one
// outside it must be refused by name. The help text is held against the same list, so table,
// parser and help cannot drift apart unnoticed.
TEST(Options, EachCommandTakesExactlyItsOwn)
{
	fake_home home({".config/chromium"});
	const auto help = home.bridge({"--help"});
	ASSERT_EQ(help.status, 0);
	for (const auto &command : rb::command_table()) {
		std::set<std::string> own(command.options.begin(), command.options.end());
		EXPECT_EQ(help_options(help.out, command.name), own) << command.name << "\n" << help.out;
		for (const auto &o : rb::option_table()) {
			const std::string name = o.name;
			SCOPED_TRACE(std::string(command.name) + " " + name);
			std::vector<std::string> args{command.name, name};
			// The command line is made complete, with a value and an operand where they are called
			// for, so the only thing left to object to is the option itself.
			if (o.value)
				args.push_back(value_for(home, o));
			if (command.operand)
				args.push_back("-");
			if (own.count(name)) {
				/* --help after the options: parsed, never run. */
				args.push_back("--help");
				auto r = home.bridge(args);
				EXPECT_EQ(r.status, 0) << r.err;
				// The = spelling is tried only for options that take a value, since a flag written
				// that way is refused.
				if (o.value) {
					auto joined = home.bridge({command.name, name + "=" + value_for(home, o), "--help"});
					EXPECT_EQ(joined.status, 0) << joined.err;
				}
				continue;
			}
			run_options no_input;
			no_input.chunks = {""};
			auto r = home.bridge(args, no_input);
			EXPECT_EQ(r.status, 64) << r.out << r.err;
			EXPECT_TRUE(contains(r.err, std::string(command.name) + " does not take " + name)) << r.err;
			// The two places a command could have written to: the manifests, for one that
			// registers, and the default folder of the host, for one that copies.
			EXPECT_FALSE(file_exists(home / ".config/chromium/NativeMessagingHosts"));
			EXPECT_FALSE(file_exists(home / ".local/lib/ravlo"));
		}
	}
}

TEST(Options, EmptyPathsAreUsageErrors)
{
	for (const auto &command : rb::command_table())
		for (const auto &o : rb::option_table()) {
			// Keeps the pairs where the command takes the option and its value is a path. The
			// string_view makes find compare text.
			if (!o.is_path || std::find(command.options.begin(), command.options.end(), std::string_view(o.name)) ==
			                      command.options.end())
				continue;
			SCOPED_TRACE(std::string(command.name) + " " + o.name);
			fake_home home({".config/chromium"});
			std::vector<std::string> args{command.name};
			// --root is given together with --system, as in the other tests that use it, so the
			// empty path is what the command has to complain about.
			if (std::string(o.name) == "--root")
				args.push_back("--system");
			// An empty value can arrive in two ways: as an argument of its own after the option,
			// or as nothing after the equals sign. Both must get the same message.
			for (const auto &spelling : {std::vector<std::string>{o.name, ""},
			         std::vector<std::string>{std::string(o.name) + "="}}) {
				// Copied for each spelling, so the second run does not carry the first one's
				// option along and turn into a repeated option.
				auto full = args;
				full.insert(full.end(), spelling.begin(), spelling.end());
				if (command.operand)
					full.push_back(R"({"action":"ping"})");
				auto r = home.bridge(full);
				EXPECT_EQ(r.status, 64) << r.out << r.err;
				EXPECT_TRUE(contains(r.err, std::string(o.name) + " needs a path")) << r.err;
				EXPECT_FALSE(file_exists(home / ".config/chromium/NativeMessagingHosts"));
			}
		}
}

TEST(Options, WordingNamesWhatWentWrong)
{
	// The first row has two things wrong, an unknown command and an argument after it, and the
	// command is what must be named. The last row expects success: --help ends the run after
	// parsing, so it does not matter that the profile folder does not exist.
	struct {
		const char *name;
		std::vector<std::string> args;
		int status;
		const char *says;
	} cases[] = {
	    {"unknown command with an argument", {"foo", "bar"}, 64, "unknown command foo"},
	    {"a macOS browser on Linux", {"install", "--browser", "arc"}, 64, "Arc is a macOS browser"},
	    {"a flag given a value", {"install", "--force=yes"}, 64, "--force takes no value"},
	    {"--opt=value as browsers spell it", {"install", "--user-data-dir=/nonexistent/profile", "--help"}, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_home home({".config/chromium"});
		auto r = home.bridge(c.args);
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_TRUE(contains(r.err, c.says)) << r.err;
	}
}

TEST(Options, HelpAndReadmeCarryOneTableOfExitStatuses)
{
	fake_home home;
	auto help = home.bridge({"--help"});
	// The two string literals are joined by the compiler, so the build has to define
	// RAVLO_SOURCE_DIR as a quoted path.
	const std::string readme = read_file(RAVLO_SOURCE_DIR "/README.md");
	// This list has to be extended by hand when the tool gains a status; the loop then demands it
	// in both texts.
	for (int code : {0, 1, 2, 64, 65, 66, 69, 70, 77}) {
		SCOPED_TRACE(code);
		// The spaces here and the bars below enclose the whole number, so the row for 64 cannot
		// pass for one with 6 or 4.
		EXPECT_TRUE(contains(help.out, "\n  " + std::to_string(code) + " ")) << help.out;
		EXPECT_TRUE(contains(readme, "| " + std::to_string(code) + " |")) << "README lacks the row";
	}
}

namespace {

/* Every name and byte below the home, to see that a refused command touched nothing. */
std::map<std::string, std::string>
snapshot(const std::string &root)
{
	std::map<std::string, std::string> seen;
	for (const auto &e : fs::recursive_directory_iterator(root)) {
		// symlink_status looks at the link itself. A link is then recorded by its target, as in
		// "-> /home/bin", and a link that was redirected or replaced by a copy of its target shows
		// up as a difference.
		auto st = e.symlink_status();
		seen[e.path().string()] = fs::is_regular_file(st) ? read_file(e.path().string())
		                          : fs::is_symlink(st)    ? "-> " + fs::read_symlink(e.path()).string()
		                                                  : "folder";
	}
	return seen;
}

/* A folder given as the host, three ways: by its name, through a link, and as a path ending in /. */
struct host_folder {
	const char *name;
	// Called once the home has been filled, as it may add to it or name something already in it.
	std::function<std::string(const fake_home &)> stage;   /* returns the --host value */
};

void
PrintTo(const host_folder &c, std::ostream *os)
{
	*os << c.name;
}

class HostFolder : public testing::TestWithParam<host_folder> {};

} // namespace

/* Taken for the host, a folder would be moved aside and a copy put in its place: refused first, in one wording. */
TEST_P(HostFolder, EveryCommandTakingHostRefusesItBeforeTouchingAnything)
{
	registered_home home;
	// A host and its registration are put in place first, so the home holds something that a
	// wrongly accepted command could move or overwrite.
	ASSERT_EQ(home.bridge({"install-host"}).status, 0);
	ASSERT_EQ(home.bridge({"install"}).status, 0);
	home.mkdir("bin");
	write_text(home / "bin/notes", "the user's");
	// Has to run before the snapshot: the link case creates its link here, and that would
	// otherwise look like a change made by the command.
	auto host = GetParam().stage(home);
	auto before = snapshot(home.path());
	// Walks the tool's table and not a fixed list, so a command that later gains --host is covered
	// as well.
	for (const auto &command : rb::command_table()) {
		std::set<std::string> own(command.options.begin(), command.options.end());
		if (!own.count("--host"))
			continue;
		SCOPED_TRACE(command.name);
		std::vector<std::string> args{command.name, "--host", host};
		if (command.operand)
			args.push_back(R"({"action":"ping"})");
		auto r = home.bridge(args);
		EXPECT_EQ(r.status, 64) << r.out << r.err;
		// Compared in full, so every command must use the same wording and repeat the path just as
		// it was typed, including a slash at the end.
		EXPECT_EQ(r.err, "error: --host " + host + " is a folder, not the host\n");
		// The snapshot is not renewed between commands, so each one is held against the state
		// before the first.
		EXPECT_EQ(snapshot(home.path()), before);
	}
}

INSTANTIATE_TEST_SUITE_P(Ways, HostFolder,
    testing::Values(host_folder{"AFolderOfTheUsers", [](const fake_home &h) { return h / "bin"; }},
        host_folder{"ALinkToAFolder",
            [](const fake_home &h) {
	            // The target comes first and the new link second. The link must be refused
	            // although it is not itself a folder, so the tool has to look at what it leads to.
	            fs::create_symlink(h / "bin", h / "bin-link");
	            return h / "bin-link";
            }},
        host_folder{"TheWorkingHostWithASlashAfterIt",
            [](const fake_home &h) { return h / ".local/lib/ravlo/ravlo-native-messaging/"; }}),
    [](const testing::TestParamInfo<host_folder> &c) { return std::string(c.param.name); });
