/*
 * What each browser family makes of how the host starts and what it
 * writes back: the doctor starts the host as that family does (Chromium
 * hands a script with no "#!" line to /bin/sh, Firefox refuses it) and
 * quotes every phrase the family may give, in its order. Each row stages
 * one host for one family's manifest and reads the doctor's verdict.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string exited = "Native host has exited.";
const std::string error = "Error when communicating with the native messaging host.";
const std::string invalid_json = "The sender sent an invalid JSON message; message ignored.";
const std::string unexpected = "An unexpected error occurred";

/* Reads the 21-byte ping first, as a host does, then writes what follows. */
std::string
replying(const std::string &printf_bytes)
{
	return "head -c 21 >/dev/null\nprintf '" + printf_bytes + "'\n";
}

std::string
executable(const std::string &path, const std::string &bytes, fs::perms mode = fs::perms::owner_all)
{
	write_text(path, bytes);
	fs::permissions(path, mode);
	return path;
}

struct words_case {
	const char *name;   /* the promise */
	std::string family;
	/* Stages what the family's manifest names, and returns its path. */
	std::function<std::string(const fake_home &)> host;
	std::string check;   /* the check that judges it */
	std::string code;    /* the problem; empty: the check passes */
	std::vector<std::string> may_say = {};   /* every phrase, in order; says is the first */
	std::string message = {};                /* in the check's message */
};

std::ostream &
operator<<(std::ostream &os, const words_case &c)
{
	return os << c.name;
}

class HostWords : public testing::TestWithParam<words_case> {};

TEST_P(HostWords, FamilyStartsAndJudgesAsItsBrowser)
{
	const auto &c = GetParam();
	registered_home home;
	const std::string host = c.host(home);
	const std::string manifest = c.family == "chromium" ? home.chromium_manifest() : home.firefox_manifest();
	auto m = read_json(manifest);
	m["path"] = host;
	write_text(manifest, m.dump(2));

	auto doc = doctor_json(home, {"--browser", c.family, "--timeout", "2"});
	auto check = doctor_check(doc, c.family, c.check);
	ASSERT_TRUE(check.is_object()) << doc.dump(2).substr(0, 4000);
	EXPECT_TRUE(contains(check["message"].get<std::string>(), c.message)) << check.dump(2);
	if (c.code.empty()) {
		EXPECT_TRUE(check["ok"].get<bool>()) << check.dump(2);
		return;
	}
	const auto &p = check["problem"];
	ASSERT_TRUE(p.is_object()) << check.dump(2);
	EXPECT_EQ(p["code"], c.code) << check.dump(2);
	EXPECT_EQ(p["may_say"], json(c.may_say)) << check.dump(2);
	EXPECT_EQ(p["says"], c.may_say.empty() ? json(nullptr) : json(c.may_say.front())) << check.dump(2);
	/* The sentence a person reads names every phrase, so that any run's words are found in it. */
	for (const auto &phrase : c.may_say)
		EXPECT_TRUE(contains(p["text"].get<std::string>(), "\"" + phrase + "\"")) << p["text"];
	bool listed = false;
	for (const auto &d : doc["problems"])
		if (d["code"] == c.code) {
			listed = true;
			EXPECT_EQ(d["may_say"], json(c.may_say)) << d.dump(2);
		}
	EXPECT_TRUE(listed) << doc["problems"].dump(2);
}

/* Our host, started from a script that names no interpreter. */
std::string
ours_without_interpreter(const fake_home &h)
{
	return executable(h / "bin/host", "exec \"" + recording_host_path + "\" \"$@\"\n");
}

/* Not a script: the start of a program built for some machine, whose kernel refuses it here. */
std::string
program_of_another_machine(const fake_home &h)
{
	return executable(h / "bin/host", std::string("\x7f" "ELF\x09\x09\x09\x09 not a program here\n"));
}

std::string
not_json(const fake_home &h)
{
	return write_script(h / "bin/host", replying("\\005\\000\\000\\000hello"));
}

std::string
empty_frame(const fake_home &h)
{
	return write_script(h / "bin/host", replying("\\000\\000\\000\\000"));
}

/* The header announces 100 bytes; 6 come, then the host exits. */
std::string
cut_short(const fake_home &h)
{
	return write_script(h / "bin/host", replying("\\144\\000\\000\\000{\"ok\":"));
}

std::string
header_cut_short(const fake_home &h)
{
	return write_script(h / "bin/host", replying("\\144\\000"));
}

std::string
a_folder(const fake_home &h)
{
	fs::create_directories(h / "bin/host");
	return h / "bin/host";
}

std::string
mode_644(const fake_home &h)
{
	auto path = write_script(h / "bin/host", "exec \"" + recording_host_path + "\" \"$@\"\n");
	fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
	                          fs::perms::others_read);
	return path;
}

INSTANTIATE_TEST_SUITE_P(Families, HostWords,
    testing::Values(
        words_case{"ChromiumRunsAScriptWithoutInterpreterThroughTheShell", "chromium", ours_without_interpreter,
            "host-ping", "", {}, "/bin/sh"},
        words_case{"FirefoxRefusesAScriptWithoutInterpreter", "firefox", ours_without_interpreter, "host-ping",
            "host-script-without-interpreter", {unexpected}, "no \"#!\" line"},
        words_case{"ChromiumsShellFailsOnAProgramOfAnotherMachine", "chromium", program_of_another_machine,
            "host-ping", "host-crashes", {exited, error}},
        words_case{"FirefoxCannotStartAProgramOfAnotherMachineWhichIsNoScript", "firefox",
            program_of_another_machine, "host-ping", "host-start-failed", {unexpected}},
        words_case{"ChromiumIgnoresAReplyThatIsNotJson", "chromium", not_json, "host-ping", "host-reply-not-json",
            {invalid_json}, "hello"},
        words_case{"FirefoxFailsOnAReplyThatIsNotJson", "firefox", not_json, "host-ping", "host-reply-not-json",
            {unexpected}, "hello"},
        words_case{"ChromiumHandsOnAnEmptyFrameWhichIsNoJson", "chromium", empty_frame, "host-ping",
            "host-reply-empty", {invalid_json}, "length 0"},
        words_case{"FirefoxRefusesAnEmptyFrame", "firefox", empty_frame, "host-ping", "host-reply-empty",
            {unexpected}, "length 0"},
        words_case{"ChromiumSeesAReplyCutShortAsTheHostExiting", "chromium", cut_short, "host-ping",
            "host-reply-cut-short", {exited}, "6 of the 100 bytes"},
        words_case{"FirefoxFailsOnAReplyCutShort", "firefox", cut_short, "host-ping", "host-reply-cut-short",
            {unexpected}, "6 of the 100 bytes"},
        words_case{"ChromiumSeesAHeaderCutShortAsTheHostExiting", "chromium", header_cut_short, "host-ping",
            "host-reply-cut-short", {exited}, "after 2 bytes"},
        words_case{"FirefoxFailsOnAHeaderCutShort", "firefox", header_cut_short, "host-ping",
            "host-reply-cut-short", {unexpected}, "after 2 bytes"},
        /* Chromium starts it and the exec fails: the host is gone as the message is written, and the words race. */
        words_case{"ChromiumMaySayEitherPhraseForAHostThatIsAFolder", "chromium", a_folder, "host-executable",
            "host-not-a-file", {exited, error}},
        words_case{"FirefoxFailsToStartAHostThatIsAFolder", "firefox", a_folder, "host-executable",
            "host-not-a-file", {unexpected}},
        words_case{"ChromiumMaySayEitherPhraseForAHostAtMode644", "chromium", mode_644, "host-executable",
            "host-not-executable", {exited, error}},
        words_case{"FirefoxFailsToStartAHostAtMode644", "firefox", mode_644, "host-executable",
            "host-not-executable", {unexpected}}),
    [](const testing::TestParamInfo<words_case> &i) { return std::string(i.param.name); });

} // namespace
