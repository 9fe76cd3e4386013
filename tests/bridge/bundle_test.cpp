/*
 * ravlo-bridge inside the application: Ravlo.app carries the host and the
 * tool in Contents/Helpers and runs `install` at every start. Tested on a
 * fake bundle with the built tool copied into it, and with a stand-in for
 * pluginkit that prints what macOS's prints.
 */
#include <gtest/gtest.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {


/* A Ravlo.app under folder, with copies of the built tool and the recording host. */
struct fake_bundle {
	std::string app;
	std::string tool;
	std::string host;
	explicit fake_bundle(const std::string &folder)
	    : app(folder + "/Ravlo.app"), tool(app + "/Contents/Helpers/ravlo-bridge"),
	      host(app + "/Contents/Helpers/ravlo-native-messaging")
	{
		fs::create_directories(app + "/Contents/Helpers");
		fs::copy_file(bridge_path, tool);
		fs::copy_file(recording_host_path, host);
	}
	/* The bundled tool, run as the application runs it, in home. */
	run_result run(const fake_home &home, std::vector<std::string> args, run_options o = {}) const
	{
		o.args = std::move(args);
		o.env.emplace("HOME", home.path());
		o.env.emplace("XDG_CONFIG_HOME", std::nullopt);
		return run_program(tool, o);
	}
};


} // namespace

TEST(Bundle, TheBundledToolRegistersItsOwnHostAndIsSilentWhenNothingChanges)
{
	fake_home home({".config/chromium"});
	fake_bundle bundle(home / "Applications");
	auto first = bundle.run(home, {"install", "--layout", "linux"});
	ASSERT_EQ(first.status, 0) << first.out << first.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], bundle.host);
	EXPECT_EQ(lines_by_browser(first.out)["Chromium"], "written") << first.out;

	/* Every later start of the application: no output, no rewrite. */
	const auto before = fs::last_write_time(home.chromium_manifest());
	auto again = bundle.run(home, {"install", "--layout", "linux"});
	EXPECT_EQ(again.status, 0);
	EXPECT_EQ(again.out + again.err, "");
	EXPECT_EQ(fs::last_write_time(home.chromium_manifest()), before);

	/* The application moved (an update, or a drag to another folder): the next start follows it. */
	fake_bundle moved(home / "Elsewhere");
	auto followed = moved.run(home, {"install", "--layout", "linux"});
	ASSERT_EQ(followed.status, 0) << followed.out << followed.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], moved.host);

	/* Named from outside the bundle. */
	auto named = home.bridge({"install", "--app", bundle.app});
	ASSERT_EQ(named.status, 0) << named.out << named.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], bundle.host);

	/* Its host goes with the application, not by uninstall-host. */
	auto kept = bundle.run(home, {"uninstall-host", "--layout", "linux"});
	EXPECT_EQ(kept.status, 1);
	EXPECT_TRUE(file_exists(bundle.host));
}

TEST(Bundle, DoctorFlagsAHostOutsideTheApplicationAndAnApplicationThatWillVanish)
{
	const std::string translocated = "private/var/folders/xy/AppTranslocation/1234-ABCD/d";
	struct {
		const char *name;
		std::string app_folder;  /* relative to the home folder */
		std::string registered;  /* the host the manifest names, when not the bundle's */
		std::string failed;
		std::string fix_says;
	} cases[] = {
	    {"host outside the application", "Applications", recording_host_path, "host inside the application",
	        "ravlo-bridge install --app "},
	    {"translocated application", translocated, "", "runs from a lasting place", "Move Ravlo to /Applications"},
	    {"host in a translocated copy", "Applications", translocated + "/Ravlo.app/Contents/Helpers/ravlo-native-messaging",
	        "host in a lasting place", "Move Ravlo to /Applications"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_home home({".config/chromium", "Library/Application Support"});
		fake_bundle bundle(home / c.app_folder);
		if (c.registered.empty()) {
			/* Only named by hand: the bundled tool itself would refuse to register it. */
			ASSERT_EQ(home.bridge({"install", "--host", bundle.host}).status, 0);
		} else {
			fake_bundle elsewhere(home / translocated);
			auto host = c.registered[0] == '/' ? c.registered : home / c.registered;
			ASSERT_EQ(home.bridge({"install", "--host", host}).status, 0);
		}
		auto r = bundle.run(home, {"doctor", "--layout", "linux"});
		EXPECT_EQ(r.status, 1) << r.out;
		auto fix = fix_under(r.out, c.failed);
		EXPECT_NE(fix.find(c.fix_says), std::string::npos) << r.out;
	}

	/* Started from there, the application keeps the registration it had. */
	fake_home home({".config/chromium", "Library/Application Support"});
	fake_bundle lasting(home / "Applications");
	ASSERT_EQ(lasting.run(home, {"install", "--layout", "linux"}).status, 0);
	fake_bundle vanishing(home / translocated + "/again");
	auto refused = vanishing.run(home, {"install", "--layout", "linux"});
	EXPECT_EQ(refused.status, 1);
	EXPECT_NE(refused.err.find("Move Ravlo to /Applications"), std::string::npos) << refused.err;
	EXPECT_EQ(read_json(home.chromium_manifest())["path"], lasting.host);

	/* Where it belongs, the same checks pass. */
	auto good = lasting.run(home, {"doctor", "--layout", "linux"});
	EXPECT_EQ(good.status, 0) << good.out;
	EXPECT_NE(good.out.find("[ok]   host inside the application"), std::string::npos) << good.out;
	EXPECT_NE(good.out.find("[ok]   runs from a lasting place"), std::string::npos) << good.out;
}

/* install refuses to register a bundle whose path vanishes: the doctor run from one never offers it. */
TEST(Bundle, DoctorRunFromATranslocatedCopyOffersNoStepInstallRefuses)
{
	fake_home home({".config/chromium", "Library/Application Support"});
	fake_bundle vanishing(home / "private/var/folders/xy/AppTranslocation/1234-ABCD/d");
	auto r = vanishing.run(home, {"doctor", "--layout", "linux", "--json"});
	EXPECT_EQ(r.status, 1) << r.out << r.err;
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_TRUE(doc.is_object()) << r.out;
	auto missing = doctor_check(doc, "chromium", "manifest-present");
	ASSERT_TRUE(missing.is_object()) << r.out;
	EXPECT_TRUE(missing["problem"]["fix"].is_null()) << missing.dump(2);
	EXPECT_NE(missing["problem"]["text"].get<std::string>().find("Move Ravlo to /Applications"), std::string::npos)
	    << missing.dump(2);
	for (const auto &p : doc["problems"])
		EXPECT_EQ(p["fix_shell"].dump().find(vanishing.app), std::string::npos) << p.dump(2);
}

TEST(Safari, DoctorReadsPluginkitAndNamesSafarisSettings)
{
	const std::string id = "com.ravlo.Ravlo.SafariCompanion";
	const std::string line_tail = "(0.1.10)\t6B2D0A57-2C3E-4F4B-9E4C-1A2B3C4D5E6F\t2026-12-01 10:00:00 +0000\t"
	                              "/Applications/Ravlo.app/Contents/PlugIns/Ravlo Safari Companion.appex\n";
	struct {
		const char *name;
		std::string prints;
		int exits;
		std::vector<std::string> failed;
		std::string fix_says;
	} cases[] = {
	    {"enabled", "+    " + id + line_tail, 0, {}, ""},
	    {"turned off", "-    " + id + line_tail, 0, {"companion enabled"}, "Safari > Settings > Extensions"},
	    {"no election yet", "     " + id + line_tail, 0, {"companion enabled"}, "Safari > Settings > Extensions"},
	    {"superseded by another copy", "=    " + id + line_tail, 0, {"companion enabled"},
	        "Safari > Settings > Extensions"},
	    {"not registered", "", 0, {"companion registered with macOS"}, "Safari > Settings > Extensions"},
	    {"pluginkit fails", "", 1, {"pluginkit answers"}, "pluginkit -m -v -i " + id},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_home home({app_support + "Google/Chrome"});
		ASSERT_EQ(home.bridge({"install", "--layout", "macos", "--host", recording_host_path}).status, 0);
		write_text(home / "pluginkit-says", c.prints);
		const auto stub = write_script(home / "bin/pluginkit",
		    "printf '%s\\n' \"$*\" > \"$HOME/pluginkit-args\"\ncat \"$HOME/pluginkit-says\"\nexit " +
		        std::to_string(c.exits) + "\n");
		run_options o;
		o.env["RAVLO_PLUGINKIT"] = stub;
		auto r = home.bridge({"doctor", "--layout", "macos"}, o);
		EXPECT_EQ(read_file(home / "pluginkit-args"), "-m -v -i " + id + "\n");
		auto safari = r.out.substr(std::min(r.out.find("\nSafari "), r.out.size()));
		ASSERT_FALSE(safari.empty()) << r.out;
		std::vector<std::string> failed;
		for (const std::string label : {"companion enabled", "companion registered with macOS", "pluginkit answers"})
			if (safari.find("[FAIL] " + label) != std::string::npos)
				failed.push_back(label);
		EXPECT_EQ(failed, c.failed) << r.out;
		EXPECT_EQ(r.status, c.failed.empty() ? 0 : 1) << r.out;
		if (!c.failed.empty()) {
			EXPECT_NE(fix_under(safari, c.failed[0]).find(c.fix_says), std::string::npos) << r.out;
		}
	}
}
