/*
 * Which browsers ravlo-bridge finds, and where it writes for each: one row
 * a browser added to the table, on each system's layout, acted on alone
 * with --browser; and a Chromium-family browser run on a data folder of
 * its own.
 */
#include <gtest/gtest.h>

#include "bridge_tool.h"

using namespace ravlo_test;
namespace fs = std::filesystem;

TEST(Browsers, EachRowIsFoundByItsProfileAndWrittenWhereItReads)
{
	const std::string tor_linux = ".local/share/torbrowser/tbb/x86_64/tor-browser_en-US/Browser/TorBrowser/Data/Browser";
	const std::string tor_german = ".local/share/torbrowser/tbb/i686/tor-browser_de/Browser/TorBrowser/Data/Browser";
	// The profile folder shows that the browser is there, and folder is where its manifest then
	// goes. One need not lie inside the other: Firefox found by .config/mozilla still gets its
	// manifest under .mozilla.
	struct {
		const char *layout;
		const char *key;
		std::string name;
		std::string profile;   /* relative to the home folder */
		std::string folder;    /* where the manifest goes */
		bool firefox;
	} rows[] = {
	    {"linux", "librewolf", "LibreWolf", ".librewolf", ".librewolf/native-messaging-hosts", true},
	    {"linux", "tor-browser", "Tor Browser", tor_linux, tor_linux + "/.mozilla/native-messaging-hosts", true},
	    /* torbrowser-launcher names the folder for the machine and the locale. */
	    {"linux", "tor-browser", "Tor Browser", tor_german, tor_german + "/.mozilla/native-messaging-hosts", true},
	    {"linux", "vivaldi-snapshot", "Vivaldi Snapshot", ".config/vivaldi-snapshot",
	        ".config/vivaldi-snapshot/NativeMessagingHosts", false},
	    {"linux", "firefox", "Firefox", ".config/mozilla", ".mozilla/native-messaging-hosts", true},
	    {"macos", "librewolf", "LibreWolf", app_support + "LibreWolf", app_support + "LibreWolf/NativeMessagingHosts", true},
	    {"macos", "tor-browser", "Tor Browser", app_support + "TorBrowser-Data",
	        app_support + "TorBrowser-Data/Browser/Mozilla/NativeMessagingHosts", true},
	    {"macos", "brave-beta", "Brave Beta", app_support + "BraveSoftware/Brave-Browser-Beta",
	        app_support + "BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts", false},
	    {"macos", "brave-nightly", "Brave Nightly", app_support + "BraveSoftware/Brave-Browser-Nightly",
	        app_support + "BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts", false},
	    {"macos", "vivaldi-snapshot", "Vivaldi Snapshot", app_support + "Vivaldi Snapshot",
	        app_support + "Vivaldi Snapshot/NativeMessagingHosts", false},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(std::string(row.layout) + " " + row.key);
		// A fresh home for each row, with the row's own profile and a Chromium profile for either
		// layout, so that an install that overlooked --browser would add a Chromium line to its
		// output.
		fake_home home({row.profile, ".config/chromium", app_support + "Chromium"});
		// --layout chooses the system's folder scheme, which lets the rows of both systems run on
		// one machine.
		auto r = home.bridge({"install", "--layout", row.layout, "--browser", row.key, "--host", recording_host_path});
		ASSERT_EQ(r.status, 0) << r.out << r.err;
		/* Only the browser named: Chromium's profile is there too. */
		EXPECT_EQ(lines_by_browser(r.out), (std::map<std::string, std::string>{{row.name, "written"}})) << r.out;
		auto manifest = read_json(home / row.folder + "/" + manifest_name);
		// The two lists exclude each other: a Firefox-family manifest has allowed_extensions, a
		// Chromium-family one allowed_origins, and neither may carry both.
		EXPECT_EQ(manifest.contains("allowed_extensions"), row.firefox) << manifest;
		EXPECT_EQ(manifest.contains("allowed_origins"), !row.firefox) << manifest;

		// RAVLO_PLUGINKIT points at no program, so the result does not hang on the pluginkit of
		// the machine running the test. Only the text is checked here, not the exit status.
		auto doctor = home.bridge({"doctor", "--layout", row.layout, "--browser", row.key}, [] {
			run_options o;
			o.env["RAVLO_PLUGINKIT"] = "/nonexistent/pluginkit";
			return o;
		}());
		EXPECT_NE(doctor.out.find(row.name), std::string::npos) << doctor.out;
		EXPECT_NE(doctor.out.find("[ok]   host answers \"ping\""), std::string::npos) << doctor.out;

		auto removed = home.bridge({"uninstall", "--layout", row.layout, "--browser", row.key});
		EXPECT_EQ(lines_by_browser(removed.out), (std::map<std::string, std::string>{{row.name, "removed"}}))
		    << removed.out;
	}

	fake_home home;
	auto unknown = home.bridge({"install", "--browser", "netscape"});
	// A command line the tool cannot accept ends with 64, as the clashing options in the next test
	// do; a data folder that is not there ends with 1.
	EXPECT_EQ(unknown.status, 64);
	EXPECT_NE(unknown.err.find("librewolf"), std::string::npos) << "the refusal lists the names: " << unknown.err;
}

TEST(Browsers, AUserDataDirOfItsOwnGetsItsOwnManifest)
{
	fake_home home({"profiles/work", "Library/Application Support"});
	const std::string dir = home / "profiles/work";
	const std::string file = dir + "/NativeMessagingHosts/" + manifest_name;
	auto r = home.bridge({"install", "--user-data-dir", dir, "--host", recording_host_path});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(read_json(file)["path"], recording_host_path);
	// Both folders were there from the start, so the top level of the home has to be unchanged.
	EXPECT_EQ(list_dir(home.path()), (std::vector<std::string>{"Library", "profiles"})) << "nothing else written";

	auto doctor = home.bridge({"doctor", "--user-data-dir", dir});
	EXPECT_EQ(doctor.status, 0) << doctor.out;
	EXPECT_NE(doctor.out.find(file), std::string::npos) << doctor.out;

	// The data folder has to exist beforehand. A mistyped one is refused and not created, where a
	// folder made on the quiet would hide the mistake.
	auto missing = home.bridge({"install", "--user-data-dir", home / "profiles/typo", "--host", recording_host_path});
	EXPECT_EQ(missing.status, 1) << missing.out;
	EXPECT_FALSE(file_exists(home / "profiles/typo"));

	// --user-data-dir already says where to write, so it cannot be joined with --system or
	// --browser. The trace shows the last argument, which tells the two command lines apart.
	for (const std::vector<std::string> &args : {std::vector<std::string>{"install", "--user-data-dir", dir, "--system"},
	         std::vector<std::string>{"install", "--user-data-dir", dir, "--browser", "chromium"}}) {
		SCOPED_TRACE(args.back());
		EXPECT_EQ(home.bridge(args).status, 64);
	}

	// Uninstall needs the same option as install to find this manifest again.
	auto removed = home.bridge({"uninstall", "--user-data-dir", dir});
	EXPECT_EQ(removed.status, 0) << removed.out;
	EXPECT_FALSE(file_exists(file));
}
