/*
 * The macOS signing step, checked on any system through its dry run: what
 * it would run, word for word, and that a dry run runs nothing.
 */
#include <gtest/gtest.h>

#include "bridge_tool.h"

using namespace ravlo_test;

namespace {

const std::string script = std::string(RAVLO_SOURCE_DIR) + "/packaging/macos/sign-and-package.sh";
const std::string repo = RAVLO_SOURCE_DIR;
// Each command in the expected list below starts with one of these names. A tool missing here
// would be looked up in the system folders and run for real.
const char *const tools[] = {"cmake", "codesign", "ditto", "rm", "mkdir"};

/* A folder of stand-ins for the tools the step uses; each logs its argv. */
struct fake_tools {
	// Must stay ahead of `log`, whose initialiser uses it: members are initialised in the order
	// they are declared.
	temp_dir dir;
	std::string log = dir.path() + "/log";
	fake_tools()
	{
		for (const char *t : tools)
			write_script(dir.path() + "/" + t,
			    "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; "
			    "printf '\\n'; } >> \"$RAVLO_FAKE_LOG\"\n");
	}
	run_options options(std::optional<std::string> identity) const
	{
		run_options o;
		o.env["PATH"] = dir.path() + ":/usr/bin:/bin";
		o.env["RAVLO_FAKE_LOG"] = log;
		// An optional, so that a case can tell no value from an empty one.
		o.env["RAVLO_SIGN_IDENTITY"] = identity;
		return o;
	}
	/* Each logged invocation as its argument vector. */
	std::vector<std::vector<std::string>> invocations() const
	{
		std::vector<std::vector<std::string>> all;
		std::istringstream in(read_file(log));
		std::string line;
		while (std::getline(in, line)) {
			std::vector<std::string> argv;
			size_t start = 0, sep;
			// Cuts at each separator. What follows the last one is added after the loop, so a call
			// without arguments still yields its name.
			while ((sep = line.find('\037', start)) != std::string::npos) {
				argv.push_back(line.substr(start, sep - start));
				start = sep + 1;
			}
			argv.push_back(line.substr(start));
			all.push_back(argv);
		}
		return all;
	}
};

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

} // namespace

TEST(Signing, DryRunPrintsTheCommandsInsideOutAndRunsNone)
{
	fake_tools fakes;
	temp_dir work;
	/* Spaces and a quote, as real identities and folders have. */
	const std::string identity = "Developer ID Application: Ravlo O'Brien (TEAM123456)";
	const std::string build = work.path() + "/release build";
	const std::string dist = work.path() + "/dist folder";
	auto opts = fakes.options(identity);
	opts.args = {"--dry-run", "--build-dir", build, "--dist", dist};
	auto r = run_program(script, opts);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	// Has to come before the replay below, which writes to the same log.
	EXPECT_FALSE(file_exists(fakes.log)) << "a dry run ran:\n" << read_file(fakes.log);

	/* Each printed line, pasted into a shell, runs exactly this. */
	for (const auto &line : lines_of(r.out)) {
		run_options replay = fakes.options(identity);
		replay.args = {"-c", line};
		auto ran = run_program("/bin/sh", replay);
		EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
	}
	const std::string host = dist + "/ravlo-native-messaging";
	const std::string appex = dist + "/Ravlo Safari Companion.appex";
	// The order matters: both products are built, the dist folder is emptied and made again, the
	// copies are put there, and only those copies are signed, then verified and displayed. The
	// host is signed with an explicit identifier, the extension with its entitlements file.
	const std::vector<std::vector<std::string>> expected{
	    {"cmake", "-S", repo, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DRAVLO_BUILD_TESTS=OFF",
	        "-DRAVLO_BUILD_SAFARI=ON", "-DRAVLO_CODESIGN_IDENTITY="},
	    {"cmake", "--build", build, "--config", "Release", "--target", "ravlo-native-messaging",
	        "ravlo-safari-companion"},
	    {"rm", "-rf", dist},
	    {"mkdir", "-p", dist},
	    {"ditto", build + "/native-messaging/ravlo-native-messaging", host},
	    {"ditto", build + "/SafariCompanion/Ravlo Safari Companion.appex", appex},
	    {"codesign", "--force", "--timestamp", "--options", "runtime", "--identifier", "ravlo-native-messaging",
	        "--sign", identity, host},
	    {"codesign", "--force", "--timestamp", "--options", "runtime", "--entitlements",
	        repo + "/SafariCompanion/SafariCompanion.entitlements", "--sign", identity, appex},
	    {"codesign", "--verify", "--strict", "--verbose=2", host},
	    {"codesign", "--verify", "--strict", "--verbose=2", appex},
	    {"codesign", "-d", "--entitlements", "-", host},
	    {"codesign", "-d", "--entitlements", "-", appex},
	};
	auto got = fakes.invocations();
	// Fatal, because the loop indexes `got` by the size of `expected`. The trace also takes line i
	// of the output as the source of call i.
	ASSERT_EQ(got.size(), expected.size()) << r.out;
	for (size_t i = 0; i < expected.size(); i++) {
		SCOPED_TRACE(lines_of(r.out)[i]);
		EXPECT_EQ(got[i], expected[i]);
	}
	EXPECT_TRUE(file_exists(repo + "/SafariCompanion/SafariCompanion.entitlements"))
	    << "the entitlements file the step signs with is not in the tree";
}

TEST(Signing, TheIdentityComesOnlyFromTheSetting)
{
	// The row without an identity is compiled on every system, so the missing setting must be
	// reported off macOS too. The row that expects "needs macOS" is left out on Apple systems.
	struct {
		const char *name;
		std::optional<std::string> identity;
		std::vector<std::string> args;
		int status;
		const char *err_says;
		// An empty string is found at position 0 of any output, so "" here asks nothing of it.
		const char *out_says;
	} cases[] = {
	    {"dry run without it shows a marked placeholder", std::nullopt, {"--dry-run"}, 0,
	        "RAVLO_SIGN_IDENTITY is not set", "--sign '<RAVLO_SIGN_IDENTITY not set>'"},
	    {"empty counts as unset", "", {"--dry-run"}, 0, "RAVLO_SIGN_IDENTITY is not set",
	        "--sign '<RAVLO_SIGN_IDENTITY not set>'"},
	    {"a real run without it stops first", std::nullopt, {}, 2, "set RAVLO_SIGN_IDENTITY", ""},
#ifndef __APPLE__
	    {"a real run off macOS stops first", "Developer ID Application: X (T)", {}, 2, "needs macOS", ""},
#endif
	    {"unknown argument", "Developer ID Application: X (T)", {"--dryrun"}, 64, "unknown argument --dryrun", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_tools fakes;
		auto opts = fakes.options(c.identity);
		opts.args = c.args;
		auto r = run_program(script, opts);
		EXPECT_EQ(r.status, c.status) << r.out << r.err;
		EXPECT_NE(r.err.find(c.err_says), std::string::npos) << r.err;
		EXPECT_NE(r.out.find(c.out_says), std::string::npos) << r.out;
		// Holds for the refused runs as well as the dry ones: they must stop before the first tool
		// is called.
		EXPECT_FALSE(file_exists(fakes.log)) << "it ran:\n" << read_file(fakes.log);
	}
}
