/*
 * The doctor's newer checks, read from `doctor --json`: administrators'
 * policies (Linux folders, macOS managed preferences through plutil),
 * which copy of the Safari companion is registered, the generic presence
 * record, add-on ids an earlier install chose; and the text report's
 * readability: whole headings, the right labels, one problem printed once.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


// Gives back a copy, so a result outlives the document it came from. When nothing matches the
// result is a null value: indexing it yields null again and fails a comparison, but get<bool>() on
// it throws, which is why callers assert is_object() first where they go on to convert.
json
check_of(const json *section, const std::string &id)
{
	if (section == nullptr)
		return json();
	// A section without "checks" falls back to an empty array, so it ends in the same null result
	// as an unknown id.
	for (const auto &c : section->value("checks", json::array()))
		if (c["id"] == id)
			return c;
	return json();
}

// Names the per-user folder in the managed preferences row below. A uid without a passwd entry, as
// containers often have, gives its number as text.
std::string
me()
{
	const passwd *pw = ::getpwuid(::getuid());
	return pw != nullptr ? pw->pw_name : std::to_string(::getuid());
}

} // namespace

// Each row puts one policy text below a private policy root, runs the doctor there and reads the
// "policy" check of a single browser's section. Two rows expect a pass: an allowlist entry
// outweighs the "*" block, and Chrome's folder says nothing about Chromium.
TEST(DoctorPolicies, ThePoliciesOfEachBrowserAreReadWhereItReadsThem)
{
	struct {
		const char *name;
		std::string layout;
		// Needs at least one entry, since the message is searched for files[0].
		std::vector<std::string> files;    /* below the policy root; JSON text (plutil's stand-in prints it) */
		std::string text;
		std::vector<std::string> extra;    /* doctor options */
		std::string section;
		std::string code;                  /* empty: the check passes */
	} cases[] = {
	    {"Linux: blocked by name", "linux", {"etc/chromium/policies/managed/a.json"},
	        R"({"NativeMessagingBlocklist": ["com.ravlo.native_messaging"]})", {}, "chromium", "policy-blocked"},
	    {"Linux: every host blocked, ours allowed", "linux", {"etc/chromium/policies/managed/a.json"},
	        R"({"NativeMessagingBlocklist": ["*"], "NativeMessagingAllowlist": ["com.ravlo.native_messaging"]})", {},
	        "chromium", ""},
	    {"Linux: another browser's policy", "linux", {"etc/opt/chrome/policies/managed/a.json"},
	        R"({"NativeMessagingBlocklist": ["*"]})", {}, "chromium", ""},
	    {"Linux: Chrome's folder", "linux", {"etc/opt/chrome/policies/managed/a.json"},
	        R"({"NativeMessagingBlocklist": ["*"]})", {}, "chrome", "policy-blocked"},
	    {"Linux: Edge's folder", "linux", {"etc/opt/edge/policies/managed/a.json"},
	        R"({"NativeMessagingUserLevelHosts": false})", {}, "edge", "policy-user-level-hosts"},
	    {"Linux: Brave's folder", "linux", {"etc/brave/policies/managed/a.json"},
	        R"({"NativeMessagingBlocklist": ["*"]})", {}, "brave", "policy-blocked"},
	    {"macOS: the machine's managed preferences", "macos", {"Library/Managed Preferences/com.google.Chrome.plist"},
	        R"({"NativeMessagingUserLevelHosts": false})", {}, "chrome", "policy-user-level-hosts"},
	    {"macOS: the user's managed preferences", "macos",
	        {"Library/Managed Preferences/" + me() + "/com.google.Chrome.plist"},
	        R"({"NativeMessagingBlocklist": ["*"]})", {}, "chrome", "policy-blocked"},
	    {"macOS: Edge's domain", "macos", {"Library/Managed Preferences/com.microsoft.Edge.plist"},
	        R"({"NativeMessagingBlocklist": ["com.ravlo.native_messaging"]})", {}, "edge", "policy-blocked"},
	};
	// Every browser of the layout gets a profile, whichever row runs, so a row can ask about one
	// browser while the policy belongs to another.
	const std::vector<std::string> linux_profiles{".config/chromium", ".config/google-chrome", ".config/microsoft-edge",
	    ".config/BraveSoftware/Brave-Browser"};
	const std::vector<std::string> macos_profiles{app_support + "Google/Chrome", app_support + "Microsoft Edge"};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A new home for each row: policies and the plutil-args log of the row before would
		// otherwise still be there and could satisfy or spoil the checks.
		fake_home home(c.layout == "linux" ? linux_profiles : macos_profiles);
		ASSERT_EQ(home.bridge({"install", "--layout", c.layout, "--host", recording_host_path}).status, 0);
		for (const auto &f : c.files)
			write_text(home / "policy-root/" + f, c.text);
		/* plutil's stand-in: records how it was asked, prints the fixture as JSON. */
		run_options env;
		// Moves the policy lookup into the fake home, so the policies of the machine running the
		// tests play no part.
		env.env["RAVLO_POLICY_ROOT"] = home / "policy-root";
		// The doctor's call is "-convert json -o - FILE", which makes FILE the fifth argument, the
		// one cat prints. Changing the order of the options means changing "$5" here too.
		env.env["RAVLO_PLUTIL"] = write_script(home / "bin/plutil", "printf '%s\\n' \"$*\" >> \"$HOME/plutil-args\"\ncat \"$5\"\n");
		// Succeeds and lists nothing, in place of the real pluginkit. What that does to the Safari
		// section is of no interest here, as only the policy check is read.
		env.env["RAVLO_PLUGINKIT"] = write_script(home / "bin/pluginkit", "exit 0\n");
		auto doc = doctor_json(home, {"--layout", c.layout}, env);
		auto policy = check_of(section_of(doc, c.section), "policy");
		// Must stop the row here: the conversions below throw on a null value.
		ASSERT_TRUE(policy.is_object()) << doc.dump(2);
		if (c.code.empty()) {
			EXPECT_TRUE(policy["ok"].get<bool>()) << policy.dump(2);
			continue;
		}
		EXPECT_FALSE(policy["ok"].get<bool>()) << policy.dump(2);
		// The code tells the two kinds of policy apart: a blocklist gives "policy-blocked", while
		// NativeMessagingUserLevelHosts set to false gives "policy-user-level-hosts".
		EXPECT_EQ(policy["problem"]["code"], c.code) << policy.dump(2);
		/* It names the file that set it. */
		EXPECT_NE(policy["message"].get<std::string>().find(home / "policy-root/" + c.files[0]), std::string::npos)
		    << policy.dump(2);
		if (c.code == "policy-blocked") {
			EXPECT_TRUE(policy["problem"]["fix"].is_null()) << "only an administrator can lift it";
		} else {
			/* Never a per-user install, which the policy ignores. */
			auto argv = policy["problem"]["fix"].back().get<std::vector<std::string>>();
			// A fix is a list of commands, each an argv list. Only the last one is examined, and
			// it has to register for all users.
			EXPECT_NE(std::find(argv.begin(), argv.end(), "--system"), argv.end()) << policy.dump(2);
		}
		if (c.layout == "macos") {
			// Shows that the preferences went through plutil with these exact options. The / binds
			// tighter than +, so the home is joined to "policy-root/" before the strings are added
			// up.
			EXPECT_NE(read_file(home / "plutil-args").find("-convert json -o - " + home / "policy-root/" + c.files[0]),
			    std::string::npos);
		}
	}
}

// RAVLO_POLICY_ROOT is left unset on purpose: --root alone has to lead the doctor to the staged
// policy.
TEST(DoctorPolicies, UnderRootThePoliciesAreReadBelowIt)
{
	fake_home home({"Library/Application Support"});
	temp_dir root;
	// A fatal assertion inside a helper only leaves that helper. The macro carries the stop over
	// to this test, which cannot go on without the staged host.
	ASSERT_NO_FATAL_FAILURE(stage_host(home, root.path()));
	ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path(), "--browser", "chromium"}).status, 0);
	// Another file name than the a.json of the table above, so the folder is what counts, not the
	// name.
	write_text(root.path() + "/etc/chromium/policies/managed/lockdown.json", R"({"NativeMessagingBlocklist": ["*"]})");
	auto doc = doctor_json(home, {"--system", "--root", root.path(), "--browser", "chromium"});
	auto policy = check_of(section_of(doc, "chromium"), "policy");
	EXPECT_EQ(policy["problem"]["code"], "policy-blocked") << doc.dump(2);
}

TEST(DoctorSafari, SaysWhichCopyOfTheCompanionSafariRuns)
{
	const std::string id = "com.ravlo.Ravlo.SafariCompanion";
	struct {
		const char *name;
		std::string registered;   /* the .appex pluginkit names */
		// True only for the copy directly below /Applications. The other paths hold the same
		// Ravlo.app and .appex names, so the folder in front has to decide.
		bool ok;
	} cases[] = {
	    {"the installed application's", "/Applications/Ravlo.app/Contents/PlugIns/Ravlo Safari Companion.appex", true},
	    {"a copy in Downloads", "/Users/ann/Downloads/Ravlo.app/Contents/PlugIns/Ravlo Safari Companion.appex", false},
	    {"a developer's build", "/Users/ann/Library/Developer/Xcode/DerivedData/Ravlo-x/Build/Products/Debug/"
	                            "Ravlo.app/Contents/PlugIns/Ravlo Safari Companion.appex", false},
	    {"a disk image", "/Volumes/Ravlo/Ravlo.app/Contents/PlugIns/Ravlo Safari Companion.appex", false},
	    {"a translocated copy", "/private/var/folders/xy/T/AppTranslocation/1234/d/Ravlo.app/Contents/PlugIns/"
	                            "Ravlo Safari Companion.appex", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_home home({app_support + "Google/Chrome"});
		ASSERT_EQ(home.bridge({"install", "--layout", "macos", "--host", recording_host_path}).status, 0);
		// Imitates one pluginkit listing line, with tabs between the fields and the path last. The
		// path has spaces of its own ("Ravlo Safari Companion.appex"), so splitting at spaces
		// would cut it short.
		write_text(home / "pluginkit-says", "+    " + id + "(0.1.10)\tUUID\t2026-12-01 10:00:00 +0000\t" + c.registered + "\n");
		run_options env;
		// $HOME is expanded when the script runs, not here, so it finds the listing only if the
		// doctor passes the fake home on to it.
		env.env["RAVLO_PLUGINKIT"] = write_script(home / "bin/pluginkit", "cat \"$HOME/pluginkit-says\"\n");
		auto doc = doctor_json(home, {"--layout", "macos"}, env);
		auto copy = check_of(section_of(doc, "safari"), "safari-copy");
		ASSERT_TRUE(copy.is_object()) << doc.dump(2);
		EXPECT_EQ(copy["ok"].get<bool>(), c.ok) << copy.dump(2);
		if (!c.ok) {
			EXPECT_TRUE(copy["problem"]["fix"].is_null()) << "a person moves the application";
			EXPECT_NE(copy["problem"]["text"].get<std::string>().find("/Applications"), std::string::npos);
		}
	}

	/* Not listed at all: open the application from /Applications, then turn the companion on. */
	fake_home home({app_support + "Google/Chrome"});
	ASSERT_EQ(home.bridge({"install", "--layout", "macos", "--host", recording_host_path}).status, 0);
	run_options env;
	env.env["RAVLO_PLUGINKIT"] = write_script(home / "bin/pluginkit", "exit 0\n");
	// The temporary document lives until the end of this statement, and check_of copies out of it,
	// so the result stays valid. With nothing listed, the check to read is "safari-registered",
	// not "safari-copy".
	auto missing = check_of(section_of(doctor_json(home, {"--layout", "macos"}, env), "safari"), "safari-registered");
	// Compared word for word, unlike the searches above: rewording the advice means changing it
	// here as well.
	EXPECT_EQ(missing["problem"]["text"],
	    "Open Ravlo once from /Applications, so that macOS registers its companion, then turn on \"Ravlo Safari "
	    "Companion\" in Safari > Settings > Extensions");
}

TEST(DoctorCompanion, TheGenericRecordIsShown)
{
	fake_home home({".config/chromium", "Library/Application Support"});
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	// The message names no browser, so it can count only for the generic record: "presence-any"
	// passes while Chromium's own check stays "not-reached".
	auto sent = home.bridge({"send", R"({"action":"presence","version":"1.0"})"});
	ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
	auto doc = doctor_json(home, {});
	auto any = check_of(section_of(doc, "companion"), "presence-any");
	EXPECT_TRUE(any["ok"].get<bool>() && any["state"] == "passed") << doc.dump(2);
	EXPECT_NE(any["message"].get<std::string>().find("companion version 1.0"), std::string::npos) << any.dump(2);
	EXPECT_EQ(check_of(section_of(doc, "companion"), "presence-chromium")["state"], "not-reached") << doc.dump(2);
}

TEST(DoctorFirefox, AddOnIdsAnEarlierInstallChoseAreNotCalledWrong)
{
	fake_home home({".mozilla", "Library/Application Support"});
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path, "--firefox-extension-id", "dev@ravlo.com"}).status, 0);
	auto plain = home.bridge({"doctor"});
	EXPECT_EQ(plain.status, 0) << plain.out;
	EXPECT_NE(plain.out.find("[ok]   allowed extensions: dev@ravlo.com (chosen by an earlier install)"), std::string::npos)
	    << plain.out;
	/* Named now, a missing id is a problem, and the fix carries it. */
	auto named = doctor_json(home, {"--firefox-extension-id", "companion@ravlo.com"});
	auto ids = check_of(section_of(named, "firefox"), "allowed-ids");
	EXPECT_NE(ids["problem"]["fix_shell"].get<std::string>().find("--firefox-extension-id companion@ravlo.com"),
	    std::string::npos) << ids.dump(2);
}

TEST(DoctorText, HeadingsStayWholeAndSkippedLabelsFitTheBrowser)
{
	fake_home home({"Library/Application Support"});
	temp_dir root;
	ASSERT_NO_FATAL_FAILURE(stage_host(home, root.path()));
	ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	auto r = home.bridge({"doctor", "--system", "--root", root.path()});
	EXPECT_EQ(r.status, 0) << r.out;
	const std::string chrome = "Google Chrome, Google Chrome Beta, Google Chrome Dev, Google Chrome Canary\n";
	// The four names stay on one line although they overrun the label column; the path then starts
	// on the next line, behind 23 spaces.
	EXPECT_NE(r.out.find(chrome + std::string(23, ' ') + root.path() + "/etc/opt/chrome/"), std::string::npos) << r.out;

	// Nothing is installed in this home, so the checks that depend on a manifest are skipped and
	// their labels can be read.
	fake_home user({".config/chromium", ".mozilla", "Library/Application Support"});
	auto missing = user.bridge({"doctor"});
	// Cuts the report before Firefox's heading, because "allowed extensions" is a proper label
	// there. Should the heading be absent, find gives npos and the whole report is kept.
	auto chromium = missing.out.substr(0, missing.out.find("\nFirefox "));
	// rfind with position 0 tests for a prefix: Chromium has to come first for the cut to hold its
	// section alone.
	ASSERT_EQ(chromium.rfind("Chromium ", 0), 0u) << missing.out;
	EXPECT_NE(chromium.find("[skip] allowed origins"), std::string::npos) << chromium;
	EXPECT_EQ(chromium.find("allowed extensions"), std::string::npos) << chromium;
}

TEST(DoctorText, OneHungHostSharedByNineBrowsersIsOneProblem)
{
	// In the order the report lists them. Google Chrome comes first, so its fix is the one printed
	// in full and the others refer back to it.
	const std::vector<std::string> nine{".config/google-chrome", ".config/google-chrome-beta", ".config/chromium",
	    ".config/microsoft-edge", ".config/BraveSoftware/Brave-Browser", ".config/vivaldi", ".config/opera", ".mozilla",
	    ".librewolf"};
	fake_home home(nine);
	home.mkdir("Library/Application Support");
	// exec puts sleep in the shell's place, so ending the host process ends the sleep too. Without
	// it a child could live on and hold the output pipes open.
	const auto hung = write_script(home / "bin/host", "exec sleep 600\n");
	ASSERT_EQ(home.bridge({"install", "--host", hung}).status, 0);
	auto r = home.bridge({"doctor", "--timeout", "1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.out.find("\n1 problem found.\n"), std::string::npos) << r.out;
	std::size_t full = 0, same = 0;
	// Sorts each "fix: " into one of two counters. The 22 characters compared are the length of
	// "fix: the same as for G", where G begins Google Chrome. Nine browsers give 1 full fix and 8
	// references.
	for (std::size_t at = r.out.find("fix: "); at != std::string::npos; at = r.out.find("fix: ", at + 1))
		(r.out.compare(at, 22, "fix: the same as for G") == 0 ? same : full)++;
	/* A hung host shows no words in any browser: nothing to quote before "the same". */
	EXPECT_EQ(full, 1u) << r.out;
	EXPECT_EQ(same, 8u) << r.out;
	EXPECT_NE(r.out.find("One problem affects Google Chrome, Google Chrome Beta, Chromium, Microsoft Edge, Brave, "
	                     "Vivaldi, Opera, Firefox, LibreWolf: host answers \"ping\""),
	    std::string::npos) << r.out;
}

TEST(DoctorJson, AHomeThatIsNotUtf8StillGivesOneDocument)
{
	fake_home home;
	// In UTF-8 the byte 0xE9 opens a three-byte sequence, so a name that ends with it is invalid.
	// nlohmann's dump() throws on such a string unless told to replace or ignore the bad bytes.
	const std::string odd = home / "caf\xe9";
	fs::create_directories(odd + "/.config/chromium");
	run_options env;
	env.env["HOME"] = odd;
	auto r = home.bridge({"doctor", "--json"}, env);
	EXPECT_EQ(r.status, 1) << r.err;
	// With exceptions turned off, bad input gives a discarded value. Text after the first document
	// counts as bad input too, so this also proves that only one was printed.
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
	EXPECT_FALSE(doc["ok"].get<bool>());
}

namespace {

/* doctor --host PATH: the host named is checked, and so is every manifest's choice of host. */
struct given_host {
	// Becomes the end of the test's name, so it must be unique and hold only letters, digits and
	// underscores.
	const char *name;
	std::function<std::string(const registered_home &)> stage;   /* returns the path --host names */
	std::string host_code;      /* the host's own check; empty: it passes */
	std::string ping_code;      /* both families' pings; empty: they pass; "blocked": not run */
	// Whether the manifests already registered in the home point to the very path that stage
	// returns.
	bool manifests_name_it;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// given_host. Without it a failing row would be shown as raw bytes.
void
PrintTo(const given_host &g, std::ostream *os)
{
	*os << g.name;
}

// The stage functions run inside the test, once its home exists; building this table touches no
// files. Only the last row is healthy from the start.
const given_host given_hosts[] = {
    {"names_nothing", [](const registered_home &h) { return h / "gone/host"; }, "host-missing", "blocked", false},
    {"names_a_file_that_cannot_run",
        [](const registered_home &h) {
	        // The content is that of a working host, so the missing execute bits are the only
	        // thing wrong.
	        write_text(h / "bin/host", read_file(recording_host_path));
	        fs::permissions(h / "bin/host", fs::perms(0644));
	        return h / "bin/host";
        },
        "host-not-executable", "blocked", false},
    {"names_a_host_that_crashes",
        [](const registered_home &h) {
	        // Notes its arguments before it fails. Appending keeps the starts by both browser
	        // families in one file, which the test reads further down.
	        return write_script(h / "bin/host", "printf '%s\\n' \"$*\" >>'" + h / "started" + "'\nexit 3\n");
        },
        "", "host-crashes", false},
    {"names_a_working_host_no_manifest_names",
        [](const registered_home &h) {
	        // Works, but from a path no manifest holds: its own checks and pings pass, and only
	        // "host-is-given" fails.
	        write_text(h / "other/host", read_file(recording_host_path));
	        fs::permissions(h / "other/host", fs::perms::owner_all);
	        return h / "other/host";
        },
        "", "", false},
    {"names_the_registered_host", [](const registered_home &) { return recording_host_path; }, "", "", true},
};

class DoctorGivenHost : public testing::TestWithParam<given_host> {};

// Judges the host and the manifests apart, then runs the fixes from the first document and asks
// the doctor again with the same --host.
TEST_P(DoctorGivenHost, IsCheckedAndEveryFixMendsIt)
{
	const auto &row = GetParam();
	registered_home home;
	auto host = row.stage(home);
	auto r = home.bridge({"doctor", "--json", "--host", host});
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_TRUE(doc.is_object()) << r.out << r.err;
	// All three must hold: a working host that no manifest names still makes the doctor exit with
	// 1.
	bool healthy = row.host_code.empty() && row.ping_code.empty() && row.manifests_name_it;
	EXPECT_EQ(r.status, healthy ? 0 : 1) << r.out;
	auto text = home.bridge({"doctor", "--host", host}).out;
	EXPECT_EQ(contains(text, "All checks passed."), healthy) << text;

	auto given = section_of(doc, "host");
	auto present = check_of(given, "host-given");
	EXPECT_EQ(present["state"], row.host_code.empty() ? "passed" : "failed") << doc.dump(2);
	if (!row.host_code.empty()) {
		EXPECT_EQ(present["problem"]["code"], row.host_code) << doc.dump(2);
	}
	// The host is pinged once the way each family starts it. When the file is missing or cannot
	// run, the pings are not tried and count as blocked, not failed.
	for (const char *id : {"host-given-ping-chromium", "host-given-ping-firefox"}) {
		auto ping = check_of(given, id);
		EXPECT_EQ(ping["state"], row.ping_code.empty()        ? "passed"
		                         : row.ping_code == "blocked" ? "blocked-by-earlier-failure"
		                                                      : "failed")
		    << doc.dump(2);
		if (!row.ping_code.empty() && row.ping_code != "blocked") {
			EXPECT_EQ(ping["problem"]["code"], row.ping_code) << doc.dump(2);
		}
	}
	// Checked in each row, also where the host itself is broken: the manifests' choice does not
	// depend on the host's health.
	for (const char *browser : {"chromium", "firefox"}) {
		auto is_given = check_of(section_of(doc, browser), "host-is-given");
		EXPECT_EQ(is_given["state"], row.manifests_name_it ? "passed" : "failed") << doc.dump(2);
		if (!row.manifests_name_it) {
			EXPECT_EQ(is_given["problem"]["code"], "manifest-names-another-host") << doc.dump(2);
		}
	}
	// name is a plain char pointer; the std::string makes this compare text, not addresses.
	if (row.name == std::string("names_a_host_that_crashes")) {
		/* As each family starts it: Chromium passes the origin, Firefox the manifest and the add-on. */
		auto started = read_file(home / "started");
		EXPECT_NE(started.find(std::string("chrome-extension://") + companion_id + "/"), std::string::npos) << started;
		// The script joins its arguments with spaces, so the space after the manifest's path
		// proves that another argument followed it.
		EXPECT_NE(started.find(home.firefox_manifest() + " "), std::string::npos) << started;
	}

	/* Each fix as the document gives it, argv without a shell; then nothing is left. */
	for (const auto &p : doc["problems"]) {
		// A problem without commands is passed over, yet the last check below still wants
		// everything to pass, so the other fixes have to clear it as well.
		if (p["fix"].is_null())
			continue;
		for (const auto &argv : p["fix"]) {
			run_options step;
			step.args = argv.get<std::vector<std::string>>();
			step.env.emplace("HOME", home.path());
			// Values from the tester's own session would lead the fix to folders outside the fake
			// home.
			step.env.emplace("XDG_CONFIG_HOME", std::nullopt);
			step.env.emplace("XDG_DATA_HOME", std::nullopt);
			// env looks the command up on PATH and starts it with its arguments untouched, so no
			// shell quoting can hide a wrong argv.
			auto ran = run_program("/usr/bin/env", step);
			ASSERT_EQ(ran.status, 0) << p["fix_shell"] << "\n" << ran.out << ran.err;
		}
	}
	// Passing now means that the path given works and that both manifests name it.
	auto after = json::parse(home.bridge({"doctor", "--json", "--host", host}).out, nullptr, false);
	ASSERT_TRUE(after.is_object());
	EXPECT_TRUE(after["ok"].get<bool>()) << after.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Rows, DoctorGivenHost, testing::ValuesIn(given_hosts),
    [](const testing::TestParamInfo<given_host> &g) { return std::string(g.param.name); });

} // namespace
