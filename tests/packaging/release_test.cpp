/*
 * The macOS release road, run end to end on any system: the packaging
 * script against stand-ins for Apple's tools (stubs/) that print what
 * Apple's print and sign by recording what they were asked. Checked: the
 * commands it runs, in order; every check it makes, each failing the run
 * when one stand-in answers wrong; and its dry run, whose lines a shell
 * runs as exactly those commands.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

using namespace ravlo_test;

namespace {

const std::string repo = RAVLO_SOURCE_DIR;
const std::string script = repo + "/packaging/macos/sign-and-package.sh";
const std::string stubs = repo + "/tests/packaging/stubs";
/* lipo and vtool that read real Mach-O files, ahead of stubs/ on PATH. */
const std::string macho_stubs = repo + "/tests/packaging/macho-stubs";
const std::string probe = repo + "/SafariCompanion/probe-web-extension";
/* A quote and spaces, as real identities and folders have. */
const std::string identity = "Developer ID Application: Ravlo O'Brien Ltd (RAVLO12345)";
const std::string notary_profile = "ravlo notary";
const std::string appex_name = "Ravlo Safari Companion.appex";

using command = std::vector<std::string>;

void
write_text(const std::string &path, const std::string &text)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
}

std::string
info_plist(const std::string &identifier, const std::string &executable)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
	       "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
	       "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
	       "</dict>\n</plist>\n";
}

std::string
entitlements_plist(const std::string &key)
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
	       "\t<key>" + key + "</key>\n\t<true/>\n</dict>\n</plist>\n";
}

/* The calls a stand-in recorded: one a line, arguments split by US. */
std::vector<command>
read_calls(const std::string &log)
{
	std::vector<command> calls;
	if (!file_exists(log))
		return calls;
	std::istringstream in(read_file(log));
	std::string line;
	while (std::getline(in, line)) {
		command argv;
		size_t start = 0, sep;
		while ((sep = line.find('\037', start)) != std::string::npos) {
			argv.push_back(line.substr(start, sep - start));
			start = sep + 1;
		}
		argv.push_back(line.substr(start));
		calls.push_back(argv);
	}
	return calls;
}

std::string
joined(const command &argv)
{
	std::string s;
	for (const auto &a : argv)
		s += (s.empty() ? "" : " | ") + a;
	return s;
}

std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

/*
 * What the release is made from: the products cmake --install lays out, a
 * real web extension, and Ravlo.app as its own build left it, signed with
 * its entitlements.
 */
struct release_fixture {
	temp_dir work;
	std::string log = work.path() + "/calls";
	std::string state = work.path() + "/signatures";
	std::string products = work.path() + "/products";
	std::string app_source = work.path() + "/app build/Ravlo.app";
	std::string web_extension = work.path() + "/web extension";
	std::string build = work.path() + "/release build";
	std::string dist = work.path() + "/dist folder";

	std::string app = dist + "/Ravlo.app";
	std::string host = app + "/Contents/Helpers/ravlo-native-messaging";
	std::string bridge = app + "/Contents/Helpers/ravlo-bridge";
	std::string appex = app + "/Contents/PlugIns/" + appex_name;
	std::string stage = build + "/stage";
	std::string notary_zip = dist + "/Ravlo-notarization.zip";
	std::string release_zip = dist + "/Ravlo.zip";
	/* The application's own nested code, signed by its own build. */
	std::string framework = app + "/Contents/Frameworks/RavloKit.framework";
	std::string login_item = app + "/Contents/Library/LoginItems/Ravlo Launcher.app";
	std::string path = stubs + ":/usr/bin:/bin";

	explicit release_fixture(const std::string &app_entitlement = "com.apple.security.automation.apple-events")
	{
		write_text(products + "/bin/ravlo-native-messaging", "host\n");
		write_text(products + "/bin/ravlo-bridge", "bridge\n");
		const std::string built_appex = products + "/PlugIns/" + appex_name;
		write_text(built_appex + "/Contents/Info.plist",
		    info_plist("com.ravlo.Ravlo.SafariCompanion", "Ravlo Safari Companion"));
		write_text(built_appex + "/Contents/MacOS/Ravlo Safari Companion", "companion\n");
		write_text(web_extension + "/manifest.json", R"({"manifest_version": 3, "name": "Ravlo", "version": "2.0.0"})");
		write_text(web_extension + "/background.js", "// the real one\n");

		write_text(app_source + "/Contents/Info.plist", info_plist("com.ravlo.Ravlo", "Ravlo"));
		write_text(app_source + "/Contents/MacOS/Ravlo", "app\n");
		const std::string app_entitlements = work.path() + "/app.entitlements";
		write_text(app_entitlements, entitlements_plist(app_entitlement));
		/* Inside out, as its build would: a framework (no hardened
		 * runtime: it is not an executable) and a login item. */
		const std::string built_framework = app_source + "/Contents/Frameworks/RavloKit.framework";
		const std::string built_login_item = app_source + "/Contents/Library/LoginItems/Ravlo Launcher.app";
		write_text(built_framework + "/Versions/A/RavloKit", "framework\n");
		write_text(built_login_item + "/Contents/Info.plist", info_plist("com.ravlo.Ravlo.Launcher", "Ravlo Launcher"));
		write_text(built_login_item + "/Contents/MacOS/Ravlo Launcher", "launcher\n");
		sign_built({"--timestamp", "--sign", identity, built_framework});
		sign_built({"--timestamp", "--options", "runtime", "--sign", identity, built_login_item});
		sign_built({"--options", "runtime", "--entitlements", app_entitlements, "--sign",
		    "Apple Development: Ravlo Developer (RAVLO12345)", app_source});
	}

	void sign_built(std::vector<std::string> args) const
	{
		run_options sign;
		sign.env = {{"RAVLO_STUB_LOG", work.path() + "/setup-calls"}, {"RAVLO_STUB_STATE", state}};
		sign.args = {"--force"};
		sign.args.insert(sign.args.end(), args.begin(), args.end());
		auto r = run_program(stubs + "/codesign", sign);
		EXPECT_EQ(r.status, 0) << r.err;
	}

	/* The script's usual arguments, with a real web extension. */
	std::vector<std::string> args(std::vector<std::string> extra = {}) const
	{
		std::vector<std::string> a{"--app", app_source, "--web-extension", web_extension, "--build-dir", build,
		    "--dist", dist};
		a.insert(a.end(), extra.begin(), extra.end());
		return a;
	}

	run_result run(std::vector<std::string> args, const std::string &fault = "",
	    const std::string &fault_path = "") const
	{
		run_options o;
		o.args = std::move(args);
		o.env = {
		    {"PATH", path},
		    {"RAVLO_STUB_LOG", log},
		    {"RAVLO_STUB_STATE", state},
		    {"RAVLO_STUB_PRODUCTS", products},
		    {"RAVLO_STUB_FAULT", fault},
		    {"RAVLO_STUB_FAULT_PATH", fault_path},
		    {"RAVLO_SIGN_IDENTITY", identity},
		    {"RAVLO_NOTARY_PROFILE", notary_profile},
		    {"RAVLO_COMPANION_WEB_EXTENSION", std::nullopt},
		};
		return run_program(script, o);
	}

	/* Everything the script runs, word for word and in order. */
	std::vector<command> expected(bool notarize, const std::string &web) const
	{
		const std::string exe = appex + "/Contents/MacOS/Ravlo Safari Companion";
		std::vector<command> c{
		    {"rm", "-rf", app, notary_zip, release_zip},
		    {"cmake", "-S", repo, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DRAVLO_BUILD_TESTS=OFF",
		        "-DRAVLO_BUILD_SAFARI=ON", "-DRAVLO_CODESIGN_IDENTITY=", "-DCMAKE_OSX_ARCHITECTURES=arm64;x86_64",
		        "-DCMAKE_OSX_DEPLOYMENT_TARGET=14.0", "-DRAVLO_COMPANION_WEB_EXTENSION=" + web},
		    {"cmake", "--build", build, "--config", "Release", "--target", "ravlo-native-messaging",
		        "ravlo-bridge", "ravlo-safari-companion"},
		    {"rm", "-rf", stage},
		    {"cmake", "--install", build, "--config", "Release", "--prefix", stage},
		    {"cmp", "-s", probe + "/manifest.json",
		        stage + "/PlugIns/" + appex_name + "/Contents/Resources/manifest.json"},
		    {"mkdir", "-p", dist},
		    {"ditto", app_source, app},
		    {"mkdir", "-p", app + "/Contents/Helpers"},
		    {"ditto", stage + "/bin/ravlo-native-messaging", host},
		    {"ditto", stage + "/bin/ravlo-bridge", bridge},
		    {"rm", "-rf", appex},
		    {"ditto", stage + "/PlugIns/" + appex_name, appex},
		};
		for (const auto &f : {app + "/Contents/MacOS/Ravlo", host, bridge, exe}) {
			c.push_back({"lipo", "-archs", f});
			c.push_back({"vtool", "-show-build", f});
		}
		c.push_back({"codesign", "-d", "--entitlements", "-", "--xml", app});
		const command sign{"codesign", "--force", "--timestamp", "--options", "runtime"};
		auto signing = [&](std::vector<std::string> rest) {
			command argv = sign;
			argv.insert(argv.end(), rest.begin(), rest.end());
			c.push_back(argv);
		};
		signing({"--identifier", "ravlo-native-messaging", "--sign", identity, host});
		signing({"--identifier", "com.ravlo.Ravlo.bridge", "--sign", identity, bridge});
		signing({"--entitlements", repo + "/SafariCompanion/SafariCompanion.entitlements", "--sign", identity,
		    appex});
		signing({"--preserve-metadata=entitlements", "--sign", identity, app});
		c.push_back({"codesign", "--verify", "--deep", "--strict", "--verbose=2", app});
		for (const auto &f : {host, bridge, appex, app, framework, login_item})
			c.push_back({"codesign", "-dvvv", f});
		for (const auto &f : {host, bridge, appex, app})
			c.push_back({"codesign", "-d", "--entitlements", "-", "--xml", f});
		if (notarize) {
			c.push_back({"ditto", "-c", "-k", "--keepParent", app, notary_zip});
			c.push_back({"xcrun", "notarytool", "submit", notary_zip, "--keychain-profile", notary_profile,
			    "--wait", "--timeout", "1h", "--output-format", "json"});
			c.push_back({"xcrun", "stapler", "staple", app});
			c.push_back({"xcrun", "stapler", "validate", app});
			c.push_back({"spctl", "--status"});
			c.push_back({"spctl", "--assess", "--type", "execute", "--verbose=4", app});
		}
		c.push_back({"ditto", "-c", "-k", "--keepParent", app, release_zip});
		return c;
	}

	/* The calls the stand-ins recorded; uname answers the platform check. */
	std::vector<command> calls() const
	{
		auto all = read_calls(log);
		all.erase(std::remove_if(all.begin(), all.end(), [](const command &c) { return c[0] == "uname"; }),
		    all.end());
		return all;
	}
};

/* Those of the expected commands that go to a stand-in (rm, mkdir and cmp are the system's own). */
std::vector<command>
stubbed(const std::vector<command> &all)
{
	const std::set<std::string> tools{"cmake", "ditto", "lipo", "vtool", "codesign", "xcrun", "spctl"};
	std::vector<command> some;
	for (const auto &c : all)
		if (tools.count(c[0]))
			some.push_back(c);
	return some;
}

void
expect_calls(const std::vector<command> &got, const std::vector<command> &want)
{
	for (size_t i = 0; i < std::max(got.size(), want.size()); i++) {
		SCOPED_TRACE("command " + std::to_string(i + 1));
		ASSERT_LT(i, got.size()) << "not run: " << joined(want[i]);
		ASSERT_LT(i, want.size()) << "ran more: " << joined(got[i]);
		EXPECT_EQ(joined(got[i]), joined(want[i]));
	}
}

} // namespace

TEST(Release, SignsNotarizesAndShipsTheEmbeddedBridge)
{
	release_fixture f;
	auto r = f.run(f.args());
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_calls(f.calls(), stubbed(f.expected(true, f.web_extension)));

	/* The application, embedded; its original left alone. */
	for (const auto &path : {f.host, f.bridge, f.appex + "/Contents/MacOS/Ravlo Safari Companion",
	         f.appex + "/Contents/Resources/background.js", f.release_zip})
		EXPECT_TRUE(file_exists(path)) << path;
	EXPECT_EQ(read_file(f.appex + "/Contents/Resources/manifest.json"), read_file(f.web_extension + "/manifest.json"));
	EXPECT_FALSE(file_exists(f.app_source + "/Contents/Helpers")) << "the built application was changed";
	EXPECT_NE(r.err.find("ready: " + f.release_zip), std::string::npos) << r.err;
	EXPECT_NE(r.out.find("\"status\":\"Accepted\""), std::string::npos) << "the notary's answer is not shown:\n" << r.out;
}

TEST(Release, WithoutNotarizationSignsAndChecksOnly)
{
	release_fixture f;
	auto r = f.run(f.args({"--no-notarize"}));
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_calls(f.calls(), stubbed(f.expected(false, f.web_extension)));
}

TEST(Release, TheProbeShipsOnlyWhenAllowed)
{
	release_fixture f;
	auto r = f.run({"--app", f.app_source, "--allow-probe", "--build-dir", f.build, "--dist", f.dist});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	expect_calls(f.calls(), stubbed(f.expected(true, "")));
	EXPECT_EQ(read_file(f.appex + "/Contents/Resources/manifest.json"), read_file(probe + "/manifest.json"));
}

/*
 * Every check, each a row whose stand-in answers wrong for one file: the
 * run stops with that check's own words, naming the file, and ships
 * nothing. Checks before notarization also stop before anything is sent.
 * Each row is a case of its own: each runs the whole road, for seconds.
 */
namespace {

enum web { real, probe_folder, unnamed };
struct check_row {
	const char *name;
	const char *fault;
	const char *fault_path;
	const char *says;
	bool before_notary = true;
	web extension = real;
	const char *app_entitlement = "com.apple.security.automation.apple-events";
	int status = 1;
} check_rows[] = {
    {"host not universal", "arch", "Helpers/ravlo-native-messaging",
        "Helpers/ravlo-native-messaging: architectures are 'arm64', not arm64 x86_64"},
    {"application executable not universal", "arch", "Contents/MacOS/Ravlo",
        "Ravlo.app/Contents/MacOS/Ravlo: architectures are 'arm64', not arm64 x86_64"},
    {"host built for an older macOS", "minos-older", "Helpers/ravlo-native-messaging",
        "Helpers/ravlo-native-messaging: minimum macOS is '13.0 14.0', not 14.0"},
    {"application executable built for a later macOS", "minos", "Contents/MacOS/Ravlo",
        "Ravlo.app/Contents/MacOS/Ravlo: minimum macOS is '14.0 15.0', later than 14.0"},
    {"companion without a build version", "no-build-version", "MacOS/Ravlo Safari Companion",
        "MacOS/Ravlo Safari Companion: vtool shows no minimum macOS"},
    {"ravlo-bridge built for a later macOS", "minos", "Helpers/ravlo-bridge",
        "Helpers/ravlo-bridge: minimum macOS is '14.0 15.0', not 14.0"},
    {"companion built for a later macOS", "minos", "MacOS/Ravlo Safari Companion",
        "MacOS/Ravlo Safari Companion: minimum macOS is '14.0 15.0', not 14.0"},
    {"companion without the hardened runtime", "runtime", appex_name.c_str(),
        ".appex: signed without the hardened runtime (flags: none)"},
    {"application without the hardened runtime", "runtime", "Ravlo.app",
        "Ravlo.app: signed without the hardened runtime (flags: none)"},
    {"ravlo-bridge without a secure timestamp", "timestamp", "Helpers/ravlo-bridge",
        "Helpers/ravlo-bridge: signature has no secure timestamp"},
    {"host signed ad hoc", "adhoc", "Helpers/ravlo-native-messaging",
        "Helpers/ravlo-native-messaging: not signed with a Developer ID Application identity (authority: none, ad hoc)"},
    {"application signed by a development certificate", "authority", "Ravlo.app",
        "Ravlo.app: not signed with a Developer ID Application identity (authority: Apple Development: "},
    {"ravlo-bridge under another identifier", "identifier", "Helpers/ravlo-bridge",
        "Helpers/ravlo-bridge: identifier is 'com.ravlo.Ravlo.bridge.other', not com.ravlo.Ravlo.bridge"},
    {"companion under another identifier", "identifier", appex_name.c_str(),
        ".appex: identifier is 'com.ravlo.Ravlo.SafariCompanion.other', not com.ravlo.Ravlo.SafariCompanion"},
    {"companion from another team", "team", appex_name.c_str(),
        ".appex: team identifier is OTHER98765, not RAVLO12345 as the others"},
    {"application from another team", "team", "Ravlo.app",
        "Ravlo.app: team identifier is OTHER98765, not RAVLO12345 as the others"},
    {"companion with an entitlement beside the sandbox", "extra-entitlement", appex_name.c_str(),
        ".appex: entitlements must be the app sandbox alone, found: <key>com.apple.security.app-sandbox</key><true/> "
        "<key>com.apple.security.network.client</key><true/>"},
    {"host with an entitlement", "extra-entitlement", "Helpers/ravlo-native-messaging",
        "Helpers/ravlo-native-messaging: has entitlements (<key>com.apple.security.network.client</key><true/> ); it must have none"},
    {"ravlo-bridge with an entitlement", "extra-entitlement", "Helpers/ravlo-bridge",
        "Helpers/ravlo-bridge: has entitlements"},
    {"application's entitlements unreadable", "entitlements-unreadable", "Ravlo.app",
        "Ravlo.app: codesign cannot read its entitlements: "},
    {"nested framework signed for development", "authority", "RavloKit.framework",
        "RavloKit.framework: not signed with a Developer ID Application identity (authority: Apple Development: "},
    {"nested framework without a secure timestamp", "timestamp", "RavloKit.framework",
        "RavloKit.framework: signature has no secure timestamp"},
    {"nested login item from another team", "team", "Ravlo Launcher.app",
        "Ravlo Launcher.app: team identifier is OTHER98765, not RAVLO12345 as the others"},
    {"nested login item without the hardened runtime", "runtime", "Ravlo Launcher.app",
        "Ravlo Launcher.app: signed without the hardened runtime (flags: none)"},
    {"nested login item signed ad hoc", "adhoc", "Ravlo Launcher.app",
        "Ravlo Launcher.app: not signed with a Developer ID Application identity (authority: none, ad hoc)"},
    {"application losing its entitlements", "lose-entitlements", "Ravlo.app",
        "Ravlo.app: entitlements changed in signing"},
    {"application built for debugging", "", "",
        "Ravlo.app: carries com.apple.security.get-task-allow (a debug build), which notarization refuses", true,
        real, "com.apple.security.get-task-allow"},
    {"probe shipped without the flag", "", "",
        "the Safari companion carries the probe web extension; pass --web-extension DIR, or --allow-probe", true,
        probe_folder},
    {"no web extension named", "", "", "no web extension named: the build would ship the probe", true, unnamed,
        "com.apple.security.automation.apple-events", 2},
    {"notarization Invalid", "notarization", "Ravlo-notarization.zip",
        "notarization ended with status 'Invalid'; the notary service's log says:\n"
        "  Ravlo-notarization.zip/Ravlo.app/Contents/Helpers/ravlo-bridge (arm64): The signature does not include a "
        "secure timestamp.\n"
        "  Ravlo-notarization.zip/Ravlo.app/Contents/MacOS/Ravlo (x86_64): The executable does not have the hardened "
        "runtime enabled.\n", false},
    {"notary service too slow", "notary-timeout", "Ravlo-notarization.zip",
        "notarytool submit failed: Error: Timeout of 1h reached", false},
    {"Gatekeeper's assessments off", "gatekeeper-off", "",
        "Gatekeeper's assessments are disabled on this Mac (spctl --status: assessments disabled)", false},
    {"stapling fails", "staple", "Ravlo.app", "stapling the ticket to ", false},
    {"stapled ticket does not validate", "validate", "Ravlo.app", "does not validate: ", false},
    {"Gatekeeper rejects", "spctl", "Ravlo.app",
        "Ravlo.app as notarized Developer ID software: ", false},
};

void
PrintTo(const check_row &r, std::ostream *os)
{
	*os << r.name;
}

class EveryCheck : public testing::TestWithParam<check_row> {};

} // namespace

TEST_P(EveryCheck, StopsTheRun)
{
	const check_row &c = GetParam();
	release_fixture f(c.app_entitlement);
	std::vector<std::string> args = f.args();
	if (c.extension == probe_folder)
		args = {"--app", f.app_source, "--web-extension", probe, "--build-dir", f.build, "--dist", f.dist};
	if (c.extension == unnamed)
		args = {"--app", f.app_source, "--build-dir", f.build, "--dist", f.dist};
	/* An earlier run's result, which a failed run must not leave
	 * looking like its own. */
	if (c.status == 1)
		write_text(f.release_zip, "an earlier run's\n");
	auto r = f.run(args, c.fault, c.fault_path);
	EXPECT_EQ(r.status, c.status) << r.out << r.err;
	EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr:\n" << r.err;
	EXPECT_FALSE(file_exists(f.release_zip)) << "a zip is left to ship";
	EXPECT_FALSE(file_exists(f.app)) << "a partial application is left behind";
	EXPECT_FALSE(file_exists(f.notary_zip)) << "the notarization zip is left behind";
	if (c.before_notary) {
		for (const auto &call : f.calls())
			EXPECT_FALSE(call[0] == "xcrun" || call[0] == "spctl") << "went on to " << joined(call);
	}
}

namespace {

/* The row's words, as a test name: what is not a letter or digit is '_'. */
std::string
check_name(const testing::TestParamInfo<check_row> &row)
{
	std::string name = row.param.name;
	std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
	return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Release, EveryCheck, testing::ValuesIn(check_rows), check_name);

/* macOS 14 runs what was built for 13: only our own products must say 14.0. */
TEST(Release, TheApplicationsOwnCodeMayBeBuiltForAnOlderMacOS)
{
	release_fixture f;
	auto r = f.run(f.args(), "minos-older", "Contents/MacOS/Ravlo");
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(file_exists(f.release_zip));
}

/* The command printed beside a rejection runs as printed, and shows the log. */
TEST(Release, TheNotaryLogCommandItPrintsRuns)
{
	release_fixture f;
	auto r = f.run(f.args(), "notarization", "Ravlo-notarization.zip");
	ASSERT_EQ(r.status, 1) << r.out << r.err;
	const std::string marker = "again: ";
	auto at = r.err.find(marker);
	ASSERT_NE(at, std::string::npos) << r.err;
	const std::string line = r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
	run_options again;
	again.args = {"-c", line};
	again.env = {{"PATH", stubs + ":/usr/bin:/bin"}, {"RAVLO_STUB_LOG", f.log}};
	auto log = run_program("/bin/sh", again);
	EXPECT_EQ(log.status, 0) << line << "\n" << log.err;
	EXPECT_NE(log.out.find("\"jobId\": \"2efe2717-52ef-43a5-96dc-0797e4ca1041\""), std::string::npos) << line << "\n" << log.out;
}

/*
 * The same road on real Mach-O files: the host and ravlo-bridge as
 * macos.cross built them, universal; the companion's executable and the
 * application's own small universal programs built by the same zig, for
 * macOS 14.0 and 13.0. lipo and vtool read the files; signing, the notary
 * service and Gatekeeper stay stand-ins. A wrong real file stops the run.
 */
TEST(ReleaseOnMachO, JudgesTheCrossBuiltFiles)
{
	struct utsname machine;
	uname(&machine);
	if (std::string(machine.sysname) != "Linux" || std::string(machine.machine) != "x86_64")
		GTEST_SKIP() << "macos.cross builds only on x86_64 Linux; on a Mac the release builds natively";
	const std::string work = RAVLO_MACOS_WORK;
	struct row {
		const char *name;
		const char *host;
		const char *bridge;
		int status;
		const char *says;
	} rows[] = {
	    {"the universal builds ship", "universal/ravlo-native-messaging", "universal/ravlo-bridge", 0, "ready: "},
	    {"a one-slice host", "samples/ravlo-native-messaging-arm64-only", "universal/ravlo-bridge", 1,
	        "Helpers/ravlo-native-messaging: architectures are 'arm64', not arm64 x86_64"},
	    {"ravlo-bridge built for macOS 13.0", "universal/ravlo-native-messaging", "samples/tiny-app-13.0", 1,
	        "Helpers/ravlo-bridge: minimum macOS is '13.0', not 14.0"},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.name);
		release_fixture f;
		f.path = macho_stubs + ":" + f.path;
		namespace fs = std::filesystem;
		const auto real = [&](const std::string &from, const std::string &to) {
			ASSERT_TRUE(file_exists(work + "/" + from)) << "macos.cross did not make " << work << "/" << from;
			fs::copy_file(work + "/" + from, to, fs::copy_options::overwrite_existing);
		};
		real(c.host, f.products + "/bin/ravlo-native-messaging");
		real(c.bridge, f.products + "/bin/ravlo-bridge");
		real("samples/tiny-app-14.0", f.products + "/PlugIns/" + appex_name + "/Contents/MacOS/Ravlo Safari Companion");
		/* At most 14.0 for the application's own: 13.0 ships. */
		real("samples/tiny-app-13.0", f.app_source + "/Contents/MacOS/Ravlo");
		auto r = f.run(f.args());
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_NE(r.err.find(c.says), std::string::npos) << "stderr:\n" << r.err;
		EXPECT_EQ(file_exists(f.release_zip), c.status == 0);
	}
}

TEST(Release, DryRunLinesPasteAsTheCommandsAndRunNothing)
{
	release_fixture g;
	auto dry = g.run(g.args({"--dry-run"}));
	ASSERT_EQ(dry.status, 0) << dry.err;
	EXPECT_EQ(dry.err, "");
	EXPECT_TRUE(read_calls(g.log).empty()) << "a dry run ran:\n" << read_file(g.log);
	EXPECT_FALSE(file_exists(g.dist)) << "a dry run made the distribution folder";

	/* Each printed line, pasted into a shell whose tools only record. */
	temp_dir recorders;
	const std::string replay_log = recorders.path() + "/calls";
	for (const char *tool : {"cmake", "rm", "mkdir", "cmp", "ditto", "lipo", "vtool", "codesign", "xcrun", "spctl"}) {
		const std::string path = recorders.path() + "/" + tool;
		write_text(path, "#!/bin/sh\nRAVLO_STUB_LOG=$RAVLO_REPLAY_LOG\n. '" + stubs + "/stub-common.sh'\n");
		std::filesystem::permissions(path, std::filesystem::perms::owner_all);
	}
	for (const auto &line : lines_of(dry.out)) {
		run_options replay;
		replay.args = {"-c", line};
		replay.env = {{"PATH", recorders.path() + ":/usr/bin:/bin"}, {"RAVLO_REPLAY_LOG", replay_log}};
		auto ran = run_program("/bin/sh", replay);
		EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
	}
	expect_calls(read_calls(replay_log), g.expected(true, g.web_extension));
}

TEST(Release, SettingsAndArgumentsAreCheckedFirst)
{
	struct row {
		const char *name;
		std::vector<std::string> extra;
		std::optional<std::string> identity;
		std::optional<std::string> profile;
		bool on_path;
		int status;
		const char *err_says;
		const char *out_says;
	} rows[] = {
	    {"dry run without an identity shows a marked placeholder", {"--dry-run"}, std::nullopt, notary_profile, true,
	        0, "RAVLO_SIGN_IDENTITY is not set", "--sign '<RAVLO_SIGN_IDENTITY not set>'"},
	    {"an empty identity counts as unset", {"--dry-run"}, "", notary_profile, true, 0,
	        "RAVLO_SIGN_IDENTITY is not set", "--sign '<RAVLO_SIGN_IDENTITY not set>'"},
	    {"dry run without a notary profile shows a marked placeholder", {"--dry-run"}, identity, std::nullopt, true,
	        0, "RAVLO_NOTARY_PROFILE is not set", "--keychain-profile '<RAVLO_NOTARY_PROFILE not set>'"},
	    {"a real run without an identity stops first", {}, std::nullopt, notary_profile, true, 2,
	        "set RAVLO_SIGN_IDENTITY", ""},
	    {"a real run without a notary profile stops first", {}, identity, std::nullopt, true, 2,
	        "set RAVLO_NOTARY_PROFILE", ""},
	    {"unknown argument", {"--dryrun"}, identity, notary_profile, true, 64, "unknown argument --dryrun", ""},
	    {"a real run off macOS stops first", {}, identity, notary_profile, false, 2, "needs macOS", ""},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.name);
		release_fixture f;
		run_options o;
		o.args = f.args(c.extra);
		o.env = {
		    {"PATH", (c.on_path ? stubs + ":" : std::string()) + "/usr/bin:/bin"},
		    {"RAVLO_STUB_LOG", f.log},
		    {"RAVLO_STUB_STATE", f.state},
		    {"RAVLO_STUB_PRODUCTS", f.products},
		    {"RAVLO_SIGN_IDENTITY", c.identity},
		    {"RAVLO_NOTARY_PROFILE", c.profile},
		};
		auto r = run_program(script, o);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_NE(r.err.find(c.err_says), std::string::npos) << r.err;
		EXPECT_NE(r.out.find(c.out_says), std::string::npos) << r.out;
		EXPECT_TRUE(f.calls().empty()) << "it ran:\n" << read_file(f.log);
	}

	release_fixture f;
	run_options o;
	o.env = {{"PATH", stubs + ":/usr/bin:/bin"}, {"RAVLO_STUB_LOG", f.log}};
	o.args = {"--dry-run"};
	auto r = run_program(script, o);
	EXPECT_EQ(r.status, 64) << "no --app";
	EXPECT_NE(r.err.find("--app PATH/Ravlo.app"), std::string::npos) << r.err;
}
