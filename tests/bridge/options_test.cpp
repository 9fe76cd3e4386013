/*
 * The command line, walked from the tool's own table: each command takes
 * its own options, in both spellings, refuses every other one before it
 * touches anything, and its --help line lists exactly what it takes.
 */
#include <gtest/gtest.h>

#include <set>

#include "bridge_tool.h"
#include "options.h"

using namespace ravlo_test;
namespace rb = ravlo_bridge;

namespace {

/* A value each option accepts, so that only the command decides. */
std::string
value_for(const fake_home &home, const rb::option_spec &o)
{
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
	return home / "somewhere";
}

/* The options that --help's line (and its continuation lines) lists for a command. */
std::set<std::string>
help_options(const std::string &help, const std::string &command)
{
	std::set<std::string> found;
	auto at = help.find("\n  " + command + " ");
	if (at == std::string::npos)
		at = help.find("\n  " + command + "\n");
	if (at == std::string::npos)
		return found;
	std::istringstream in(help.substr(at + 1));
	std::string line;
	bool first = true;
	while (std::getline(in, line)) {
		/* The usage line, then lines that carry on its options, until the summary. */
		if (!first && line.find(" [--") == std::string::npos)
			break;
		first = false;
		for (auto p = line.find("[--"); p != std::string::npos; p = line.find("[--", p + 1)) {
			auto end = line.find_first_of(" ]", p + 1);
			found.insert(line.substr(p + 1, end - p - 1));
		}
	}
	return found;
}

} // namespace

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
			if (o.value)
				args.push_back(value_for(home, o));
			if (command.operand)
				args.push_back("-");
			if (own.count(name)) {
				/* --help after the options: parsed, never run. */
				args.push_back("--help");
				auto r = home.bridge(args);
				EXPECT_EQ(r.status, 0) << r.err;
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
			EXPECT_FALSE(file_exists(home / ".config/chromium/NativeMessagingHosts"));
			EXPECT_FALSE(file_exists(home / ".local/lib/ravlo"));
		}
	}
}

TEST(Options, EmptyPathsAreUsageErrors)
{
	for (const auto &command : rb::command_table())
		for (const auto &o : rb::option_table()) {
			if (!o.is_path || std::find(command.options.begin(), command.options.end(), std::string_view(o.name)) ==
			                      command.options.end())
				continue;
			SCOPED_TRACE(std::string(command.name) + " " + o.name);
			fake_home home({".config/chromium"});
			std::vector<std::string> args{command.name};
			if (std::string(o.name) == "--root")
				args.push_back("--system");
			for (const auto &spelling : {std::vector<std::string>{o.name, ""},
			         std::vector<std::string>{std::string(o.name) + "="}}) {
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
	const std::string readme = read_file(RAVLO_SOURCE_DIR "/README.md");
	for (int code : {0, 1, 2, 64, 65, 66, 69, 70, 77}) {
		SCOPED_TRACE(code);
		EXPECT_TRUE(contains(help.out, "\n  " + std::to_string(code) + " ")) << help.out;
		EXPECT_TRUE(contains(readme, "| " + std::to_string(code) + " |")) << "README lacks the row";
	}
}
