/* install, install-host and uninstall, against home folders of our own. */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Sixteen p's and sixteen a's make 32 letters within a to p, the alphabet Chromium extension ids
// are written in, so the id has a valid shape while differing from dev_id.
const std::string other_dev_id = "ppppppppppppppppaaaaaaaaaaaaaaaa";

// Builds the whole manifest expected for a Chromium-family browser, so a test that compares with
// == also notices an extra or missing key. The order of keys does not matter in that comparison,
// but the order of ids does, since JSON arrays compare element by element.
json
chromium_manifest_for(const std::string &host, const std::vector<std::string> &ids)
{
	// Made an array explicitly: a default json value is null and would stay null if ids were
	// empty, where the manifest format wants [].
	json origins = json::array();
	for (const auto &id : ids)
		origins.push_back("chrome-extension://" + id + "/");
	return {{"name", "com.ravlo.native_messaging"}, {"description", "Ravlo browser bridge (com.ravlo.Ravlo)"},
	    {"path", host}, {"type", "stdio"}, {"allowed_origins", origins}};
}

// Differs from the Chromium form in its last key alone: Firefox is given allowed_extensions with
// the bare add-on ids, and the vector turns into a JSON array in the order given.
json
firefox_manifest_for(const std::string &host, const std::vector<std::string> &ids)
{
	return {{"name", "com.ravlo.native_messaging"}, {"description", "Ravlo browser bridge (com.ravlo.Ravlo)"},
	    {"path", host}, {"type", "stdio"}, {"allowed_extensions", ids}};
}

// The check is an EXPECT because ASSERT macros return without a value and cannot be used in a
// function that returns one. On failure the caller gets the zeroed struct, so its own comparisons
// go on with mode and inode 0. Links are followed.
struct stat
stat_of(const std::string &path)
{
	struct stat st {};
	EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
	return st;
}

} // namespace

// Three installs run on one home and build on each other: the first writes, the second repeats the
// same arguments, the third brings one new setting. The later expectations hold only for what the
// earlier runs left on disk.
TEST(Install, WritesForInstalledBrowsersOnlyAndASecondRunChangesNothing)
{
	// Of the fifteen browsers in the expected map, only the three with a folder here, Chromium,
	// Microsoft Edge and Firefox, count as installed; the other twelve have to be reported as
	// skipped.
	fake_home home({".config/chromium", ".config/microsoft-edge", ".mozilla"});
	// dev_id is given twice on purpose. The manifest must list it once, at the place where it was
	// first given.
	std::vector<std::string> args{"install", "--host", recording_host_path, "--extension-id", dev_id,
	    "--extension-id", other_dev_id, "--extension-id", dev_id};
	auto r = home.bridge(args);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.err, "");

	auto lines = lines_by_browser(r.out);
	const std::string none = "skipped (no profile folder yet)";
	// Compared as a whole map, so a browser added to or dropped from the tool's Linux list fails
	// here until this table is brought into line.
	const std::map<std::string, std::string> expected{
	    {"Google Chrome", none}, {"Google Chrome Beta", none}, {"Google Chrome Dev", none},
	    {"Google Chrome Canary", none}, {"Chromium", "written"}, {"Microsoft Edge", "written"},
	    {"Microsoft Edge Beta", none}, {"Microsoft Edge Dev", none}, {"Brave", none}, {"Vivaldi", none},
	    {"Vivaldi Snapshot", none}, {"Opera", none}, {"Firefox", "written"}, {"LibreWolf", none},
	    {"Tor Browser", none}};
	EXPECT_EQ(lines, expected) << r.out;

	// The two built-in companion ids come first, then the ids from the command line. Three ids
	// were given and one was a repeat, which leaves four entries in all.
	const std::vector<std::string> ids{companion_id, companion_edge_id, dev_id, other_dev_id};
	const auto edge_manifest = home / ".config/microsoft-edge/NativeMessagingHosts/" + manifest_name;
	EXPECT_EQ(read_json(home.chromium_manifest()), chromium_manifest_for(recording_host_path, ids));
	EXPECT_EQ(read_json(edge_manifest), chromium_manifest_for(recording_host_path, ids));
	EXPECT_EQ(read_json(home.firefox_manifest()), firefox_manifest_for(recording_host_path, {"companion@ravlo.com"}));
	/* Browsers that are not there get no folders. */
	EXPECT_FALSE(file_exists(home / ".config/google-chrome"));
	EXPECT_FALSE(file_exists(home / ".config/BraveSoftware"));
	/* Readable by the browser whoever runs it; not writable by others. */
	EXPECT_EQ(stat_of(home.chromium_manifest()).st_mode & 07777, 0644u);

	// Inode and modification time catch two different ways of writing: a temporary file renamed
	// over the manifest changes the inode, while a rewrite in place changes the time. Both must be
	// read before the second run.
	const auto before = stat_of(home.chromium_manifest());
	const auto mtime_before = fs::last_write_time(home.chromium_manifest());
	/* Silent, so that the application can run it at every start. */
	auto again = home.bridge(args);
	ASSERT_EQ(again.status, 0) << again.out << again.err;
	EXPECT_EQ(again.out + again.err, "");
	const auto after = stat_of(home.chromium_manifest());
	EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged manifest was replaced";
	EXPECT_EQ(mtime_before, fs::last_write_time(home.chromium_manifest())) << "an unchanged manifest was rewritten";
	// The folder must hold exactly one entry, the manifest itself, after two runs.
	for (const auto &dir : {home / ".config/chromium/NativeMessagingHosts", home / ".mozilla/native-messaging-hosts"})
		EXPECT_EQ(list_dir(dir), std::vector<std::string>{manifest_name}) << "a temporary file was left in " << dir;

	/* A different setting is written, and adds to what was allowed before. */
	auto changed = home.bridge({"install", "--host", recording_host_path, "--firefox-extension-id", "dev@example.org"});
	ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
	auto changed_lines = lines_by_browser(changed.out);
	EXPECT_EQ(changed_lines["Chromium"], "unchanged");
	EXPECT_EQ(changed_lines["Firefox"], "written");
	EXPECT_EQ(read_json(home.chromium_manifest()), chromium_manifest_for(recording_host_path, ids));
	EXPECT_EQ(read_json(home.firefox_manifest()),
	    firefox_manifest_for(recording_host_path, {"companion@ravlo.com", "dev@example.org"}));
}

// The layout is fixed to linux in the arguments, so the rows mean the same on whichever system the
// tests run.
TEST(Install, ChromiumFolderFollowsXdgConfigHome)
{
	struct {
		const char *name;
		std::optional<std::string> xdg; /* relative to the home folder, or as is when not absolute */
		bool absolute;
		std::string expected_folder;    /* relative to the home folder */
	} cases[] = {
	    {"unset", std::nullopt, false, ".config/chromium/NativeMessagingHosts"},
	    {"absolute", "xdg", true, "xdg/chromium/NativeMessagingHosts"},
	    {"relative is ignored", "xdg", false, ".config/chromium/NativeMessagingHosts"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both candidate Chromium folders exist in each row, so the place of the manifest is
		// decided by the variable and not by which folder happens to be there.
		fake_home home({".config/chromium", "xdg/chromium", ".mozilla"});
		run_options opts;
		// The cast gives both arms of the conditional a common type, as a string and nullopt have
		// none. In the "absolute" row xdg becomes the home path plus /xdg, and the manifest is
		// then looked for in xdg/chromium/NativeMessagingHosts below the home.
		opts.env["XDG_CONFIG_HOME"] = c.xdg ? std::optional<std::string>(c.absolute ? home / *c.xdg : *c.xdg)
		                                    : std::nullopt;
		// The program is run directly here rather than through home.bridge, so HOME has to be
		// supplied by the test; emplace leaves a value that is already there alone.
		opts.env.emplace("HOME", home.path());
		opts.args = {"install", "--layout", "linux", "--host", recording_host_path};
		auto r = run_program(bridge_path, opts);
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		EXPECT_TRUE(file_exists(home / c.expected_folder + "/" + manifest_name)) << r.out;
		/* Firefox does not follow it. */
		EXPECT_TRUE(file_exists(home.firefox_manifest())) << r.out;
	}
}

// The steps are one sequence: an explicit host is registered, the default is refused while nothing
// is installed there, install-host supplies it, and the same plain install then succeeds.
TEST(Install, HostPathIsMadeAbsoluteAndDefaultsToTheInstalledHost)
{
	fake_home home({".config/chromium", "work/bin"});
	write_script(home / "work/bin/host", "exit 0\n");
	run_options in_work;
	// The relative path is resolved against this working folder: bin/../bin/host run from work has
	// to be registered as work/bin/host below the home, with the dot-dot folded away. A browser
	// starting the host later knows nothing of the folder install was run in.
	in_work.cwd = home / "work";
	auto r = home.bridge({"install", "--host", "bin/../bin/host"}, in_work);
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], home / "work/bin/host");

	/* The default host is not there yet: refused, and the registration kept. */
	const std::string installed = home / ".local/lib/ravlo/ravlo-native-messaging";
	// Without --host the tool turns to its default place. The refusal must come before the
	// manifest is touched, so the browser keeps a path that works, and the message must name
	// install-host as the command that puts the host there.
	auto by_default = home.bridge({"install"});
	EXPECT_EQ(by_default.status, 66) << by_default.out << by_default.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], home / "work/bin/host");
	EXPECT_NE(by_default.err.find("install-host"), std::string::npos) << by_default.err;

	auto copied = home.bridge({"install-host"});
	ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
	EXPECT_EQ(copied.out, "host written  " + installed + "\n");
	// With no --from, the source is the built host, and the copy has to match it byte for byte.
	EXPECT_EQ(read_file(installed), read_file(built_host_path));
	EXPECT_EQ(stat_of(installed).st_mode & 07777, 0755u);
	// Unlike a repeated install, a repeated install-host does print a line, saying that the host
	// is unchanged.
	EXPECT_EQ(home.bridge({"install-host"}).out, "host unchanged  " + installed + "\n");

	auto now = home.bridge({"install"});
	EXPECT_EQ(now.err, "") << "the host is in place now";
	EXPECT_EQ(lines_by_browser(now.out)["Chromium"], "written");
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], installed);
}

TEST(Install, InstallHostCopiesFromAndToWhereToldAndRefusesWhatIsNotAProgram)
{
	fake_home home;
	// The test makes no opt folder itself, so install-host has to create the folder that the
	// target goes into.
	auto r = home.bridge({"install-host", "--from", recording_host_path, "--host", home / "opt/host"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_file(home / "opt/host"), read_file(recording_host_path));

	write_text(home / "not-a-program", "text");
	// The source is judged before the target is made: after the refusal no file may exist at
	// opt/other. The status is 66, the same as install gives when its default host is absent.
	auto refused = home.bridge({"install-host", "--from", home / "not-a-program", "--host", home / "opt/other"});
	EXPECT_EQ(refused.status, 66);
	EXPECT_NE(refused.err.find("no built host to copy"), std::string::npos) << refused.err;
	EXPECT_FALSE(file_exists(home / "opt/other"));
}

// The home has no browser folders, yet browsers are written: a system-wide install does not wait
// for a profile folder as a user install does. What gets skipped is a browser without a
// system-wide folder, such as Brave.
TEST(Install, SystemWideWritesEveryFolderThatCanBeCreated)
{
	fake_home home;
	temp_dir root;
	// Has to come before install, which refuses to register a default host that is not in place.
	// Both commands get the same --root, so the host is found inside the staging folder.
	ASSERT_EQ(home.bridge({"install-host", "--system", "--root", root.path()}).status, 0);
	auto r = home.bridge({"install", "--system", "--root", root.path()});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto lines = lines_by_browser(r.out);
	/* Channels of one maker share one folder: the first writes it. */
	EXPECT_EQ(lines["Google Chrome"], "written");
	EXPECT_EQ(lines["Google Chrome Beta"], "unchanged");
	EXPECT_EQ(lines["Chromium"], "written");
	EXPECT_EQ(lines["Microsoft Edge"], "written");
	EXPECT_EQ(lines["Firefox"], "written");
	EXPECT_EQ(lines["Brave"], "skipped (no system-wide folder)");
	// The flag beside each folder picks which form of manifest is expected there, since Firefox's
	// lists add-on ids and the others list origins.
	for (const auto &[folder, firefox] : std::vector<std::pair<std::string, bool>>{
	         {"/etc/opt/chrome/native-messaging-hosts", false}, {"/etc/chromium/native-messaging-hosts", false},
	         {"/etc/opt/edge/native-messaging-hosts", false}, {"/usr/lib/mozilla/native-messaging-hosts", true}}) {
		SCOPED_TRACE(folder);
		const std::string file = root.path() + folder + "/" + manifest_name;
		ASSERT_TRUE(file_exists(file));
		/* The manifest names the host's final place, not the staging root. */
		const std::string host = "/usr/local/lib/ravlo/ravlo-native-messaging";
		EXPECT_EQ(read_json(file), firefox ? firefox_manifest_for(host, {"companion@ravlo.com"})
		                                   : chromium_manifest_for(host, {companion_id, companion_edge_id}));
	}
	EXPECT_FALSE(file_exists(home / ".config")) << "a system install touched the user's folders";

	/* A folder that cannot be created fails that browser, and the run, not the others. */
	temp_dir blocked;
	ASSERT_EQ(home.bridge({"install-host", "--system", "--root", blocked.path()}).status, 0);
	// A plain file at /etc/opt blocks both /etc/opt/chrome and /etc/opt/edge, while Chromium's
	// folder lies directly in /etc and can still be made. One run thus shows both outcomes.
	write_text(blocked.path() + "/etc/opt", "a file where a folder should be");
	auto partly = home.bridge({"install", "--system", "--root", blocked.path()});
	EXPECT_EQ(partly.status, 1) << partly.out << partly.err;
	auto partly_lines = lines_by_browser(partly.out);
	// rfind with position 0 can match only at the start, so this is a prefix test: it yields 0 or
	// npos. The rest of the text is left open.
	EXPECT_EQ(partly_lines["Google Chrome"].rfind("failed (cannot create folder", 0), 0u) << partly.out;
	EXPECT_EQ(partly_lines["Microsoft Edge"].rfind("failed (cannot create folder", 0), 0u) << partly.out;
	EXPECT_EQ(partly_lines["Chromium"], "written");
}

TEST(Uninstall, RemovesOnlyOurManifests)
{
	fake_home home({".config/chromium", ".config/vivaldi", ".mozilla"});
	// Lays down all three manifests and their folders first; two of them are then overwritten
	// below, which leaves only Chromium's as the tool wrote it.
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);

	/* Someone else's host under our name, a broken file, and a neighbour. */
	json foreign = chromium_manifest_for("/opt/other/host", {companion_id});
	foreign["description"] = "Another program";
	write_text(home.firefox_manifest(), foreign.dump());
	const auto vivaldi_manifest = home / ".config/vivaldi/NativeMessagingHosts/" + manifest_name;
	write_text(vivaldi_manifest, "{not json");
	const auto neighbour = home / ".config/chromium/NativeMessagingHosts/org.example.other.json";
	write_text(neighbour, "{}");

	/* What was kept is left undone: 1, as install says for the same files. */
	auto r = home.bridge({"uninstall"});
	ASSERT_EQ(r.status, 1) << r.out << r.err;
	auto lines = lines_by_browser(r.out);
	EXPECT_EQ(lines["Chromium"], "removed");
	EXPECT_EQ(lines["Firefox"], "kept (not ours: another program's)");
	EXPECT_EQ(lines["Vivaldi"], "kept (not ours: not JSON)");
	EXPECT_EQ(lines["Google Chrome"], "absent");
	EXPECT_FALSE(file_exists(home.chromium_manifest()));
	EXPECT_EQ(read_json(home.firefox_manifest()), foreign);
	EXPECT_EQ(read_file(vivaldi_manifest), "{not json");
	EXPECT_TRUE(file_exists(neighbour));

	// The two kept files are still there, so the second run ends with 1 again, although Chromium
	// has nothing left to remove and is merely absent.
	auto again = home.bridge({"uninstall"});
	EXPECT_EQ(again.status, 1);
	EXPECT_EQ(lines_by_browser(again.out)["Chromium"], "absent");
}

// The user's manifest and the staged system one are both in place before the system uninstall, so
// a command that mixed up the two scopes would show up in one of the last two checks. Nothing has
// to be kept here, hence status 0.
TEST(Uninstall, SystemWideLeavesTheUsersManifests)
{
	fake_home home({".config/chromium"});
	temp_dir root;
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	ASSERT_EQ(home.bridge({"install-host", "--system", "--root", root.path()}).status, 0);
	ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	auto r = home.bridge({"uninstall", "--system", "--root", root.path()});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(lines_by_browser(r.out)["Chromium"], "removed");
	EXPECT_FALSE(file_exists(root.path() + "/etc/chromium/native-messaging-hosts/" + manifest_name));
	EXPECT_TRUE(file_exists(home.chromium_manifest()));
}

TEST(CommandLine, MistakesAreRefusedBeforeAnythingIsWritten)
{
	// Each row has one mistake and a piece of the message that must name it. The capital-letter id
	// has the right length of 32 and fails on its letters alone, while abc fails on its length.
	struct {
		const char *name;
		std::vector<std::string> args;
		const char *says;
	} cases[] = {
	    {"no command", {}, "usage:"},
	    {"unknown command", {"instal"}, "unknown command instal"},
	    {"unknown option", {"install", "--hots", "/x"}, "unknown option --hots"},
	    {"option without its value", {"install", "--host"}, "--host needs a value"},
	    {"extension id of the wrong shape", {"install", "--extension-id", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"},
	        "is not an extension id"},
	    {"extension id too short", {"install", "--extension-id", "abc"}, "is not an extension id"},
	    {"empty Firefox id", {"install", "--firefox-extension-id", ""}, "is not a Firefox add-on id"},
	    {"Firefox id with two @", {"install", "--firefox-extension-id", "a@b@c"}, "is not a Firefox add-on id"},
	    {"Firefox GUID cut short", {"install", "--firefox-extension-id", "{8a6d2d2e-0f7b-4a3a}"},
	        "is not a Firefox add-on id"},
	    {"Firefox GUID without braces", {"install", "--firefox-extension-id", "8a6d2d2e-0f7b-4a3a-9d0f-1c2b3a4d5e6f"},
	        "is not a Firefox add-on id"},
	    {"stray argument", {"install", "chromium"}, "takes no arguments"},
	    {"send without a message", {"send"}, "takes one message"},
	    {"timeout not a number", {"doctor", "--timeout", "soon"}, "--timeout"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new home for each row, with a Chromium profile present, so a folder for manifests
		// could only have come from that row's command.
		fake_home home({".config/chromium"});
		auto r = home.bridge(c.args);
		EXPECT_EQ(r.status, 64);
		EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
		EXPECT_FALSE(file_exists(home / ".config/chromium/NativeMessagingHosts"));
	}
}

TEST(CommandLine, HelpNamesTheDefaultsItDocuments)
{
	// Help that was asked for goes to standard output with status 0, whereas running with no
	// command at all prints the usage on standard error with 64.
	fake_home home;
	auto r = home.bridge({"--help"});
	EXPECT_EQ(r.status, 0);
	for (const char *needle : {"~/.local/lib/ravlo/ravlo-native-messaging", "companion@ravlo.com",
	         "--firefox-extension-id", "install-host", "doctor", "uninstall", "send"})
		EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
}

TEST(Install, MacosLayoutUsesEachBrowsersApplicationSupportFolder)
{
	// Only profile folders are made here. For Firefox that is its own folder and not Mozilla's, so
	// the tool must detect it in one place and write in another.
	fake_home home({app_support + "Google/Chrome", app_support + "Google/Chrome Canary", app_support + "Microsoft Edge", app_support + "Arc/User Data",
	    app_support + "Firefox"});
	auto r = home.bridge({"install", "--layout", "macos", "--host", recording_host_path});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	auto lines = lines_by_browser(r.out);
	for (const auto &[browser, folder] : std::vector<std::pair<std::string, std::string>>{
	         {"Google Chrome", app_support + "Google/Chrome/NativeMessagingHosts"},
	         {"Google Chrome Canary", app_support + "Google/Chrome Canary/NativeMessagingHosts"},
	         {"Microsoft Edge", app_support + "Microsoft Edge/NativeMessagingHosts"},
	         {"Arc", app_support + "Arc/User Data/NativeMessagingHosts"},
	         /* Firefox reads Mozilla's folder, beside its profiles. */
	         {"Firefox", app_support + "Mozilla/NativeMessagingHosts"}}) {
		SCOPED_TRACE(browser);
		EXPECT_EQ(lines[browser], "written") << r.out;
		EXPECT_TRUE(file_exists(home / folder + "/" + manifest_name)) << r.out;
	}
	EXPECT_EQ(lines["Chromium"], "skipped (no profile folder yet)");
	EXPECT_EQ(lines["Microsoft Edge Canary"], "skipped (no profile folder yet)");

	/* The host's default place, and the system-wide folders, staged. */
	ASSERT_EQ(home.bridge({"install-host", "--layout", "macos"}).status, 0);
	auto by_default = home.bridge({"install", "--layout", "macos"});
	ASSERT_EQ(by_default.status, 0) << by_default.out << by_default.err;
	EXPECT_EQ(read_json(home / app_support + "Google/Chrome/NativeMessagingHosts/" + manifest_name)["path"],
	    home / app_support + "Ravlo/bridge/ravlo-native-messaging");
	temp_dir root;
	ASSERT_EQ(home.bridge({"install-host", "--layout", "macos", "--system", "--root", root.path()}).status, 0);
	auto system = home.bridge({"install", "--layout", "macos", "--system", "--root", root.path()});
	ASSERT_EQ(system.status, 0) << system.out << system.err;
	// Chrome and Edge have system folders directly below /Library, while Chromium and Mozilla have
	// theirs in Application Support, so one common prefix would not do.
	for (const std::string folder : {"/Library/Google/Chrome/NativeMessagingHosts",
	         "/Library/Application Support/Chromium/NativeMessagingHosts",
	         "/Library/Microsoft/Edge/NativeMessagingHosts",
	         "/Library/Application Support/Mozilla/NativeMessagingHosts"}) {
		SCOPED_TRACE(folder);
		const std::string file = root.path() + folder + "/" + manifest_name;
		ASSERT_TRUE(file_exists(file)) << system.out;
		EXPECT_EQ(read_json(file)["path"], "/Library/Application Support/Ravlo/bridge/ravlo-native-messaging");
	}
	EXPECT_EQ(lines_by_browser(system.out)["Arc"], "skipped (no system-wide folder)");
}

TEST(CommandLine, BothFormsOfFirefoxAddOnIdAreAccepted)
{
	fake_home home({".mozilla"});
	// One id is a GUID in braces with mixed case, the other has the name@domain form with a dot
	// and a plus in it; both must reach the manifest exactly as typed.
	const std::vector<std::string> ids{"{8A6D2D2E-0f7b-4a3a-9d0f-1c2b3a4d5e6f}", "dev.build+1@tests.example"};
	auto r = home.bridge({"install", "--host", recording_host_path, "--firefox-extension-id", ids[0],
	    "--firefox-extension-id", ids[1]});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_json(home.firefox_manifest())["allowed_extensions"], ids);
}
