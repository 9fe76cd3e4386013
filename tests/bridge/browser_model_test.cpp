/*
 * Each browser's model of a manifest, rule by rule: what Chromium's JSON
 * reader and URL patterns take, what Firefox's schema takes, and which
 * file each browser reads. The live browsers judge the same cases in
 * tests/e2e; these rows pin the rules down where a browser is not needed.
 */
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_tool.h"
#include "chromium_model.h"
#include "firefox_model.h"
#include "manifest_check.h"

using namespace ravlo_bridge;
using namespace ravlo_test;
namespace fs = std::filesystem;

namespace {

// The row the_id_in_upper_case below spells this id out in capitals by hand, so a new companion_id
// needs that row changed with it.
const std::string our_id = companion_id;

struct origin_case {
	const char *name;
	std::string entry;
	bool refused;   /* the whole manifest with it */
	bool admits;    /* our extension, when taken */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// origin_case. Without it a failing row would be shown as the raw bytes of the struct.
void
PrintTo(const origin_case &c, std::ostream *os)
{
	*os << c.name;
}

class ChromiumOrigin : public testing::TestWithParam<origin_case> {};

TEST_P(ChromiumOrigin, IsTakenOrRefusedAsChromiumsPatternsAre)
{
	const auto &c = GetParam();
	EXPECT_EQ(chromium_refuses_origin(c.entry).has_value(), c.refused) << c.entry;
	// Asked for refused entries as well: chromium_origin_admits has to answer false for them by
	// itself.
	EXPECT_EQ(chromium_origin_admits(c.entry, our_id), c.admits) << c.entry;
}

// What the path says has no part in the match, so even /some/path admits our id, but leaving the
// path out altogether is refused. The last argument makes the row's name the test's name, which
// GoogleTest wants unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Patterns, ChromiumOrigin,
    testing::Values(origin_case{"the_origin_as_install_writes_it", "chrome-extension://" + our_id + "/", false, true},
        origin_case{"any_path_below_it", "chrome-extension://" + our_id + "/*", false, true},
        origin_case{"a_path_that_is_not_the_origins", "chrome-extension://" + our_id + "/some/path", false, true},
        origin_case{"the_id_in_upper_case", "chrome-extension://KPBMEGHCNJDAFLIOEHMPCGKBDNJAFLIC/", false, true},
        origin_case{"a_host_that_is_no_extension_id", "chrome-extension://notanid/", false, false},
        origin_case{"no_path", "chrome-extension://" + our_id, true, false},
        origin_case{"every_extension", "chrome-extension://*/*", true, false},
        origin_case{"every_url", "<all_urls>", true, false},
        origin_case{"subdomains", "chrome-extension://*." + our_id + "/", true, false},
        origin_case{"a_web_scheme", "https://" + our_id + "/", true, false},
        origin_case{"the_scheme_without_slashes", "chrome-extension:" + our_id + "/", true, false},
        origin_case{"a_port", "chrome-extension://" + our_id + ":80/", true, false},
        origin_case{"a_space_in_the_host", "chrome-extension://a b/", true, false},
        origin_case{"a_leading_space", " chrome-extension://" + our_id + "/", true, false},
        origin_case{"any_scheme_which_means_web_schemes", "*://" + our_id + "/", false, false}),
    [](const testing::TestParamInfo<origin_case> &i) { return std::string(i.param.name); });

// Chromium's column is the wider one: each text marked good for Firefox is good for Chromium too,
// while raw line breaks, comments and \x escapes pass in Chromium alone.
struct json_case {
	const char *name;
	std::string text;
	bool chromium;   /* Chromium's manifest reader takes it */
	bool firefox;    /* JSON.parse takes it */
};

void
PrintTo(const json_case &c, std::ostream *os)
{
	*os << c.name;
}

class ManifestText : public testing::TestWithParam<json_case> {};

TEST_P(ManifestText, ReadsAsEachBrowsersReaderReadsIt)
{
	const auto &c = GetParam();
	EXPECT_EQ(read_text_as_browser(c.text, family::chromium).what == manifest_reading::ok, c.chromium) << c.text;
	EXPECT_EQ(read_text_as_browser(c.text, family::firefox).what == manifest_reading::ok, c.firefox) << c.text;
}

// Raw literals leave backslashes to the JSON reader, so \x41 arrives as four characters; the
// ordinary ones put a real line break, return or tab into the text. Two rows catch a reader that
// loses its place: a lone quote inside a comment must not open a string, and an escaped quote must
// not close one, or the line break after it would seem to lie outside the string.
INSTANTIATE_TEST_SUITE_P(Readers, ManifestText,
    testing::Values(json_case{"plain_json", R"({"a": "b"})", true, true},
        json_case{"a_raw_line_break_in_a_string", "{\"a\": \"b\nc\"}", true, false},
        json_case{"a_raw_carriage_return_in_a_string", "{\"a\": \"b\rc\"}", true, false},
        json_case{"a_raw_tab_in_a_string", "{\"a\": \"b\tc\"}", false, false},
        json_case{"a_trailing_comma", R"({"a": "b",})", false, false},
        json_case{"comments_with_quotes_in_them", "// it's \"ours\"\n{/* \" */\"a\": \"b\"}", true, false},
        json_case{"comment_marks_inside_a_string", R"({"a": "// not a comment"})", true, true},
        json_case{"an_x_escape", R"({"a": "\x41"})", true, false},
        json_case{"an_x_escape_that_is_not_hex", R"({"a": "\xZZ"})", false, false},
        json_case{"an_escaped_quote_then_a_line_break", "{\"a\": \"\\\"\nb\"}", true, false},
        json_case{"a_vertical_tab_escape", R"({"a": "\v"})", false, false}),
    [](const testing::TestParamInfo<json_case> &i) { return std::string(i.param.name); });

struct id_case {
	const char *id;
	bool taken;
};

class FirefoxId : public testing::TestWithParam<id_case> {};

TEST_P(FirefoxId, IsTakenAsFirefoxsSchemaTakesIt)
{
	EXPECT_EQ(firefox_accepts_id(GetParam().id), GetParam().taken) << GetParam().id;
}

// Without a name function the rows go by number, since ids hold @ and braces, which test names may
// not. The part before the @ may be empty, the part after it may not. The braced form needs 12 hex
// digits in its last group: 123456789abc passes, 123456789ab has 11 and fails.
INSTANTIATE_TEST_SUITE_P(Schema, FirefoxId,
    testing::Values(id_case{"companion@ravlo.com", true}, id_case{"@ravlo.com", true},
        id_case{"Companion@Ravlo.COM", true}, id_case{"{12345678-abcd-ABCD-1234-123456789abc}", true},
        id_case{"a+b@ravlo.com", false}, id_case{"companion@", false}, id_case{"a@b@c", false},
        id_case{"not an id", false}, id_case{"{12345678-abcd-abcd-1234-123456789ab}", false},
        /* Longer than the store allows, yet the schema has no bound. */
        id_case{"a-very-long-add-on-name-that-goes-on-and-on-and-on-and-on-and-on@example.org", true}));

TEST(FirefoxManifest, KnowsTheFiveKeysOfItsSchemaAndNoOther)
{
	auto m = nlohmann::json::parse(R"({"name":"x","description":"","path":"/x","type":"stdio",
	    "allowed_extensions":["a@b"],"note":1,"allowed_origins":[]})");
	// Two of the seven keys are foreign. They are expected in alphabetical order, not in that of
	// the text, because nlohmann::json keeps an object's keys sorted.
	EXPECT_EQ(firefox_unknown_keys(m), (std::vector<std::string>{"allowed_origins", "note"}));
}

/* Two folders of a browser, per user and for all users, and a manifest to put in either. */
struct two_folders {
	// Has to be declared before user and system: members are initialised in order of declaration,
	// and both paths are built from it.
	fake_home home;
	std::string user = home / "user/com.ravlo.native_messaging.json";
	std::string system = home / "system/com.ravlo.native_messaging.json";
	std::string good;

	two_folders()
	{
		fs::create_directories(home / "user");
		fs::create_directories(home / "system");
		good = nlohmann::json{{"name", "com.ravlo.native_messaging"}, {"description", "d"}, {"path", "/bin/true"},
		    {"type", "stdio"}, {"allowed_extensions", {"companion@ravlo.com"}}}
		           .dump();
	}
};

TEST(ChromiumLookup, GoesOnOnlyWhenNothingStandsAtThePerUserPath)
{
	// The steps share these folders and build on each other: the system manifest stays until the
	// last step, as the fallback to be found.
	two_folders f;
	write_text(f.system, f.good);
	EXPECT_EQ(chromium_lookup(f.user, f.system, true), f.system) << "missing";
	fs::create_symlink(f.home / "nowhere", f.user);
	EXPECT_EQ(chromium_lookup(f.user, f.system, true), f.system) << "a link to nothing";
	fs::remove(f.user);
	write_text(f.user, "not json");
	EXPECT_EQ(chromium_lookup(f.user, f.system, true), f.user) << "there, broken: Chromium reads it and fails";
	EXPECT_EQ(chromium_lookup(f.user, f.system, false), f.system) << "per-user hosts turned off";
	fs::remove(f.system);
	// f.user still holds the broken file and would be returned, so a name never written is passed
	// instead. An empty path means that nothing was found.
	EXPECT_EQ(chromium_lookup(f.home / "user/none.json", f.system, true), fs::path()) << "nothing anywhere";
}

TEST(FirefoxLookup, PassesOverEveryPerUserManifestItRefuses)
{
	two_folders f;
	write_text(f.system, f.good);
	// Gives the good manifest with one key changed, so that each text has a single fault. A null
	// value takes the key out, which means a key cannot be set to JSON null this way.
	auto with = [&](const char *key, const nlohmann::json &value) {
		auto m = nlohmann::json::parse(f.good);
		if (value.is_null())
			m.erase(key);
		else
			m[key] = value;
		return m.dump();
	};
	for (const auto &user_text : {std::string("not json"), with("description", nullptr), with("note", "x"),
	         with("allowed_extensions", nlohmann::json::array({"other@ravlo.com"})), with("path", "relative")}) {
		write_text(f.user, user_text);
		// Made anew for each text, so the count of one below speaks of this lookup alone.
		std::vector<std::pair<fs::path, std::string>> passed;
		EXPECT_EQ(firefox_lookup(f.user, f.system, "companion@ravlo.com", &passed), f.system) << user_text;
		ASSERT_EQ(passed.size(), 1u) << user_text;
		EXPECT_EQ(passed[0].first, f.user);
	}
	/* A manifest it takes ends the search, whatever its host does. */
	write_text(f.user, with("path", "/nowhere/host"));
	// An absolute path to no file is enough here, where the relative one above was not.
	EXPECT_EQ(firefox_lookup(f.user, f.system, "companion@ravlo.com"), f.user);
}

TEST(FirefoxInstall, DropsAKeyFirefoxRefusesAndKeepsTheUsersFileAsABackup)
{
	registered_home home;
	auto m = read_json(home.firefox_manifest());
	m["note"] = "mine";
	write_text(home.firefox_manifest(), m.dump(2));
	// Dropping the key is no failure: install names it in its output and still ends with 0.
	auto r = home.bridge({"install", "--host", recording_host_path, "--browser", "firefox"});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(contains(r.out, "Firefox refuses note")) << r.out;
	EXPECT_FALSE(read_json(home.firefox_manifest()).contains("note"));
	auto backup = read_json(home.firefox_manifest() + ".bak");
	EXPECT_EQ(backup["note"], "mine") << "the user's key is kept, beside the manifest";
	/* Chromium ignores keys it does not know: its manifest keeps them. */
	home.edit_chromium([](nlohmann::json &c) { c["note"] = "mine"; });
	ASSERT_EQ(home.bridge({"install", "--host", recording_host_path, "--browser", "chromium"}).status, 0);
	EXPECT_EQ(read_json(home.chromium_manifest())["note"], "mine");
}

} // namespace
