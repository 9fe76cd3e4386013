/*
 * What ravlo-bridge prints for a person comes from files and programs it
 * does not control. A terminal obeys the control characters in that text,
 * so each is shown as an escape: no line erased, none forged. And a home
 * that HOME does not name is said to be the problem, with a status of its
 * own, before anything is touched.
 */
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cwchar>

#include <sys/stat.h>

#include "bridge_tool.h"
#include "visible_text.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* The bytes a terminal acts on: C0 but newline, DEL, and the first byte of a C1 control. */
std::string
raw_controls_in(const std::string &out)
{
	// Gathers a printable form of each hit, so a failed comparison with "" names the bytes without
	// sending them to the terminal that shows the test's output.
	std::string found;
	for (std::size_t i = 0; i < out.size(); i++) {
		// char may be signed, and 0xc2 would then be negative and count as less than 0x20.
		auto c = static_cast<unsigned char>(out[i]);
		// In UTF-8 the C1 controls are c2 80 to c2 9f, so c2 alone decides nothing and the byte
		// after it is looked at, if there is one. c2 85 is reported, c2 a0 (a no-break space) is
		// not. The byte ff occurs in no valid UTF-8.
		if ((c < 0x20 && c != '\n') || c == 0x7f ||
		    (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xa0 &&
		        static_cast<unsigned char>(out[i + 1]) >= 0x80) ||
		    c == 0xff)
			found += printable(std::string(1, static_cast<char>(c)));
	}
	return found;
}

/* program with args, and input on its stdin; the environment inherited. */
run_result
run_with(const std::string &program, std::vector<std::string> args, std::string input = {})
{
	run_options o;
	o.args = std::move(args);
	// With no input the chunks keep their default, and a command that reads nothing is given
	// nothing.
	if (!input.empty())
		o.chunks = {std::move(input)};
	return run_program(program, o);
}

std::vector<std::string>
lines_of(const std::string &out)
{
	std::vector<std::string> lines;
	std::istringstream in(out);
	// Splits at newlines only, so a raw carriage return stays inside its line. A newline at the
	// very end adds no empty line, which the count of lines in a reply relies on.
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

/* ---- the escape itself ---- */

struct escape_row {
	const char *name;
	std::string given;
	// Used by VisibleText only. The VisibleShellWord rows leave it empty, because there bash
	// decides whether the word is right.
	std::string shown;
};

void
PrintTo(const escape_row &row, std::ostream *os)
{
	*os << row.name;
}

class VisibleText : public ::testing::TestWithParam<escape_row> {};

TEST_P(VisibleText, ShowsEveryControlAsAnEscape)
{
	const auto &row = GetParam();
	EXPECT_EQ(ravlo_bridge::visible(row.given), row.shown) << printable(row.given);
	// The two functions have to agree: needs_escaping is true exactly when visible would change
	// the text, and a row whose text stays as it is checks the other side.
	EXPECT_EQ(ravlo_bridge::needs_escaping(row.given), row.given != row.shown);
}

INSTANTIATE_TEST_SUITE_P(Rows, VisibleText,
    ::testing::Values(
        escape_row{"EscapeSequenceAndCarriageReturnAsJsonWritesThem", "stdio\x1b[2K\r  [ok]", "stdio\\u001b[2K\\r  [ok]"},
        escape_row{"NewlineTabBackspaceFormFeedShort", "a\nb\tc\bd\fe", "a\\nb\\tc\\bd\\fe"},
        escape_row{"NulAndBellByNumber", std::string("a\0b\a", 4), "a\\u0000b\\u0007"},
        escape_row{"DeleteIsAControl", "a\x7f" "b", "a\\u007fb"},
        escape_row{"C1ControlsInUtf8", "a\xc2\x85" "b\xc2\x9b" "2J", "a\\u0085b\\u009b2J"},
        escape_row{"BidirectionalOverridesAndIsolates", "x\xe2\x80\xae" "y\xe2\x81\xa6", "x\\u202ey\\u2066"},
        escape_row{"InvalidBytesAsHex", "a\xff" "b\xfe", "a\\xffb\\xfe"},
        escape_row{"TruncatedSequenceAsHex", "a\xe2\x82", "a\\xe2\\x82"},
        escape_row{"OverlongFormAsHex", "\xc0\xaf", "\\xc0\\xaf"},
        escape_row{"SurrogateAsHex", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        escape_row{"PrintableUtf8Unchanged", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0nbsp", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0nbsp"},
        escape_row{"BackslashesAndQuotesUnchanged", R"(C:\path "q" $'x')", R"(C:\path "q" $'x')"}),
    [](const auto &row) { return std::string(row.param.name); });

/*
 * Every string of up to two bytes, and every three-byte one that starts a
 * multi-byte sequence, checked against the C library's own UTF-8 decoder:
 * what comes out decodes whole and holds no control; what went in valid and
 * free of controls comes out unchanged.
 */
bool
decodes_without_controls(const std::string &s)
{
	// Zeroed, which is the decoder's starting state, so nothing is carried over from an earlier
	// string.
	std::mbstate_t st{};
	for (std::size_t i = 0; i < s.size();) {
		wchar_t wc;
		std::size_t n = std::mbrtowc(&wc, s.data() + i, s.size() - i, &st);
		if (n == 0)
			n = 1; /* NUL: one byte */
		// The two values mean an invalid sequence and one cut short by the end of the string. Both
		// must return before wc is read, since nothing was stored in it.
		if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2))
			return false;
		auto cp = static_cast<char32_t>(wc);
		// The ranges are C0, DEL together with C1, and the two groups of characters that change
		// the direction of text. 202e is refused, for example, and 202f just after that group is
		// allowed.
		if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
		    (cp >= 0x2066 && cp <= 0x2069))
			return false;
		i += n;
	}
	return true;
}

TEST(VisibleTextEveryShortInput, ComesOutValidUtf8WithoutControlsAndPrintableTextUnchanged)
{
	// mbrtowc decodes by the current locale, and a program starts in "C", where it would not read
	// UTF-8. Without this locale the test could judge nothing, so it stops here.
	ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
	int bad = 0;
	auto check = [&](const std::string &in) {
		auto out = ravlo_bridge::visible(in);
		// Two rules in one: what comes out must always decode without controls, and when the input
		// already did, the output must be the same bytes. For other input only the first applies.
		bool ok = decodes_without_controls(out) && (!decodes_without_controls(in) || out == in);
		// bad counts each failure, but only the first five are printed; a broken decoder could
		// otherwise fill the log with many thousands of lines.
		if (!ok && bad++ < 5)
			ADD_FAILURE() << printable(in) << " -> " << printable(out);
	};
	for (int a = 0; a < 256; a++) {
		check(std::string(1, static_cast<char>(a)));
		for (int b = 0; b < 256; b++) {
			check({static_cast<char>(a), static_cast<char>(b)});
			// First bytes below e0 start sequences of two bytes at most, which the loop above
			// covers. The 32 values from e0 to ff each get 65536 pairs, about two million strings,
			// and this includes overlong forms, surrogates and four-byte sequences cut short.
			if (a >= 0xe0)
				for (int c = 0; c < 256; c++)
					check({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
		}
	}
	// The locale belongs to the whole process, so it is put back for the tests that run after this
	// one.
	std::setlocale(LC_CTYPE, "C");
	EXPECT_EQ(bad, 0);
}

/* A word shown with escapes must still run as pasted: bash reads it back to the same bytes. */
class VisibleShellWord : public ::testing::TestWithParam<escape_row> {};

TEST_P(VisibleShellWord, PastedIntoBashIsTheSameWord)
{
	const auto &row = GetParam();
	auto word = ravlo_bridge::visible_shell_word(row.given);
	EXPECT_EQ(raw_controls_in(word), "") << word;
	// raw_controls_in lets newlines through, since ordinary output has them. In a pasted command a
	// newline would end the line, so it is checked by itself.
	EXPECT_FALSE(contains(word, "\n")) << word;
	// Needs bash, as the $'...' quoting used for escapes is not known to every shell. printf %s
	// prints the word as bash read it, adding no newline and interpreting no backslash.
	auto r = run_with("/bin/bash", {"-c", "printf %s " + word});
	ASSERT_EQ(r.status, 0) << word << r.err;
	EXPECT_EQ(printable(r.out), printable(row.given)) << word;
}

// The last but one row is an ESC followed by the characters 1f. An escape without a fixed width
// would take in the digit: \33 followed by 1 reads as \331, another byte. The last row has no
// control in it, and the one with $HOME checks that nothing is expanded.
INSTANTIATE_TEST_SUITE_P(Rows, VisibleShellWord,
    ::testing::Values(
        escape_row{"EscapeAndCarriageReturn", "/tmp/a\x1b[2K\rb", ""},
        escape_row{"TrailingNewlineKept", "/tmp/a\n", ""},
        escape_row{"QuotesAndBackslashBesideAControl", "it's a \\ \"q\"\t$HOME", ""},
        escape_row{"InvalidByteAndC1", "/tmp/\xff\xc2\x85x", ""},
        escape_row{"DigitAfterAnEscapeNotSwallowed", "\x1b" "1f", ""},
        escape_row{"PlainPathQuotedAsBefore", "/tmp/plain path", ""}),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- what the commands print ---- */

struct printed_row {
	const char *name;
	/* Stages, runs and checks; returns what the tool printed on stdout. */
	std::function<std::string()> run;
};

void
PrintTo(const printed_row &row, std::ostream *os)
{
	*os << row.name;
}

class PrintedText : public ::testing::TestWithParam<printed_row> {};

TEST_P(PrintedText, NoControlCharacterReachesTheTerminalRaw)
{
	// The rows check their own wording and hand back what was printed, so the rule they share is
	// tested here, once for each.
	auto out = GetParam().run();
	EXPECT_EQ(raw_controls_in(out), "") << out;
}

// Printed raw, this would erase the line holding the failure, go back to its start and write what
// looks like a passed check over it.
const std::string forged_type = "stdio\x1b[2K\r  [ok]   type is stdio";

INSTANTIATE_TEST_SUITE_P(Rows, PrintedText,
    ::testing::Values(
        printed_row{"DoctorKeepsAFailedTypeVisible", [] {
	        registered_home home;
	        home.edit_chromium([](json &m) { m["type"] = forged_type; });
	        auto r = home.bridge({"doctor"});
	        EXPECT_EQ(r.status, 1) << r.out;
	        // The whole line is compared: the verdict stays in front and the forged text stays
	        // inside the quotes, with its controls spelled out.
	        EXPECT_TRUE(contains(r.out, "  [FAIL] type is stdio: \"type\" is \"stdio\\u001b[2K\\r  [ok]   type is stdio\""))
	            << r.out;
	        return r.out;
        }},
        printed_row{"DoctorForgesNoLineFromAPresenceRecord", [] {
	        registered_home home;
	        // dump writes the control characters as JSON escapes or as valid UTF-8, so the file is
	        // sound JSON, and the controls appear only once the tool has parsed it. A byte such as
	        // ff could not be used here, because dump throws on invalid UTF-8.
	        write_text(home / "Library/Application Support/Ravlo/companion-presence.json",
	            json{{"last_seen_unix", 1700000000}, {"extension_id", "abc\n  [FAIL] forged\r\x1b[1A"},
	                {"message", {{"version", "1.0\x7f\xc2\x9b"}}}}.dump());
	        auto r = home.bridge({"doctor"});
	        // rfind with position 0 matches only at the start of the line, so the forged words may
	        // appear inside a line but not begin one.
	        for (const auto &line : lines_of(r.out))
		        EXPECT_FALSE(line.rfind("  [FAIL] forged", 0) == 0) << r.out;
	        EXPECT_TRUE(contains(r.out, "extension abc\\n  [FAIL] forged\\r\\u001b[1A, companion version 1.0\\u007f\\u009b"))
	            << r.out;
	        return r.out;
        }},
        printed_row{"DoctorFixForAHostPathWithControlsRunsAsShown", [] {
	        registered_home home;
	        const std::string host = home / "bin\x1b[2K\r/host\nx";
	        write_text(host, read_file(recording_host_path));
	        // The host is there and readable but has no execute bit, which is the fault whose fix
	        // is wanted.
	        fs::permissions(host, fs::perms::owner_read | fs::perms::owner_write);
	        home.edit_chromium([&](json &m) { m["path"] = host; });
	        auto r = home.bridge({"doctor", "--browser", "chromium"});
	        EXPECT_EQ(r.status, 1) << r.out;
	        auto sentence = fix_under(r.out, "host present and executable");
	        // The text before chmod is prose for the reader, so the command is cut out from here.
	        // The $' shows that the path was written with escapes, not raw.
	        auto at = sentence.find("chmod 755 $'");
	        EXPECT_NE(at, std::string::npos) << r.out;
	        // substr throws when given npos. With false in its place, bash exits 1 and the row
	        // goes on to fail with its messages.
	        auto fix = at == std::string::npos ? std::string("false") : sentence.substr(at);
	        /* The fix, pasted into an interactive shell, mends the host it names. */
	        auto ran = run_with("/bin/bash", {"-c", fix});
	        EXPECT_EQ(ran.status, 0) << fix << ran.err;
	        // The proof is the file itself: with mode 0600 even root is refused execution, so this
	        // passes only if the pasted path named the very same host.
	        EXPECT_EQ(::access(host.c_str(), X_OK), 0) << fix;
	        return r.out;
        }},
        printed_row{"InstallAndUninstallShowAHomeWithControlsEscaped", [] {
	        temp_dir base;
	        // The sequence from ESC to BEL sets a terminal's window title, and the newline would
	        // begin a line of its own. Both sit in the home's name, so each path printed below it
	        // carries them.
	        const std::string home = base.path() + "/user\x1b]0;title\x07\n  forged";
	        fs::create_directories(home + "/.config/chromium");
	        auto run = [&](const std::vector<std::string> &args) {
		        run_options o;
		        o.args = args;
		        // The two XDG variables are unset, or a value inherited from the caller would lead
		        // the tool away from this home.
		        o.env = {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
		        return run_program(bridge_path, o);
	        };
	        auto in = run({"install", "--layout", "linux", "--host", recording_host_path});
	        EXPECT_EQ(in.status, 0) << in.out << in.err;
	        EXPECT_TRUE(contains(in.out, "user\\u001b]0;title\\u0007\\n  forged/.config/chromium")) << in.out;
	        auto un = run({"uninstall", "--layout", "linux", "--browser", "chromium"});
	        EXPECT_EQ(un.status, 0) << un.out << un.err;
	        EXPECT_TRUE(contains(un.out, "user\\u001b]0;title\\u0007\\n  forged/.config/chromium")) << un.out;
	        for (const auto &line : lines_of(in.out + un.out))
		        EXPECT_FALSE(line.rfind("  forged", 0) == 0) << in.out << un.out;
	        return in.out + un.out;
        }},
        printed_row{"SendShowsAReplyWithControlsEscaped", [] {
	        fake_home home;
	        // The reply holds raw controls and an invalid byte inside a string, so it is not valid
	        // JSON. It must still be shown, and shown escaped.
	        write_text(home / "reply", frame(std::string("{\"r\":\"\x1b[2K\r\n\x7f\xc2\x85\xff\"}")));
	        auto host = write_script(home / "host", "cat \"$HOME/reply\"\n");
	        auto r = home.bridge({"send", R"({"action":"ping"})", "--host", host});
	        EXPECT_TRUE(contains(r.out, "reply:  {\"r\":\"\\u001b[2K\\r\\n\\u007f\\u0085\\xff\"}\n")) << printable(r.out);
	        // The newline inside the reply is printed as \n. Had it gone out raw, there would be
	        // four lines.
	        EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;
	        return r.out;
        }},
        printed_row{"DecodeShowsDeleteAndC1EscapedAndStaysJson", [] {
	        fake_home home;
	        /* JSON lets DEL and C1 stand raw in a string; the terminal would still obey them. */
	        const std::string message = "{\"action\":\"open\",\"url\":\"a\x7f\xc2\x9b" "2J\"}";
	        // -w0 stops base64 from breaking its output into lines, so decode gets one unbroken
	        // argument.
	        auto b64 = run_with("/usr/bin/base64", {"-w0"}, message);
	        auto r = home.bridge({"decode", b64.out});
	        EXPECT_EQ(r.status, 0) << r.out << r.err;
	        auto line = json::parse(r.out, nullptr, false);
	        EXPECT_FALSE(line.is_discarded()) << r.out;
	        if (!line.is_discarded()) {
		        EXPECT_EQ(line["message"]["url"], "a\x7f\xc2\x9b" "2J") << r.out;
	        }
	        return r.out;
        }}),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- error lines ---- */

/* A name that would forge a line, clear the screen and break a UTF-8 terminal, were it printed raw. */
const std::string hostile = "odd\n  forged\x1b[2J\xff";

struct error_row {
	const char *name;
	/* Stages in home and runs the command that fails naming odd, a path below home holding the hostile name. */
	std::function<run_result(fake_home &home, const std::string &odd)> run;
	// The rows tell causes apart: 64 for a request that is wrong in itself, 65 for a path that is
	// not UTF-8, 66 for something that does not exist, 69 for a host that cannot be started, 77
	// for lack of permission and 1 for other failures.
	int status;
	const char *says;   /* words of the error line */
	// For a command whose error names a path the tool works out from HOME and not one given as an
	// argument.
	bool odd_home = false;   /* the home itself holds the hostile name, and odd is the home */
};

void
PrintTo(const error_row &row, std::ostream *os)
{
	*os << row.name;
}

class ErrorLine : public ::testing::TestWithParam<error_row> {};

TEST_P(ErrorLine, ShowsAHostilePathEscapedAsTheReportDoes)
{
	const auto &row = GetParam();
	fake_home home({".config/chromium"}, row.odd_home ? hostile : std::string());
	// Nothing is created at this path. A row that needs a file or folder there makes it itself,
	// and the others rely on its absence.
	const std::string odd = row.odd_home ? home.path() : home / hostile;
	auto r = row.run(home, odd);
	EXPECT_EQ(r.status, row.status) << printable(r.out) << printable(r.err);
	EXPECT_TRUE(contains(r.err, "error: ")) << printable(r.err);
	EXPECT_TRUE(contains(r.err, row.says)) << printable(r.err);
	// The path must be shown in the same form as in the reports. Leaving it out would also pass
	// the check for raw controls, which is why both are made.
	EXPECT_TRUE(contains(r.err, ravlo_bridge::visible(odd))) << printable(r.err);
	EXPECT_EQ(raw_controls_in(r.err), "") << printable(r.err);
	for (const auto &line : lines_of(r.err))
		EXPECT_NE(line.rfind("  forged", 0), 0u) << printable(r.err);
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorLine,
    ::testing::Values(
        error_row{"InstallNamesAHostThatIsMissing",
            [](fake_home &h, const std::string &odd) { return h.bridge({"install", "--host", odd + "/host"}); }, 66,
            "does not exist"},
        error_row{"InstallNamesAHostWhosePathIsNotUtf8",
            [](fake_home &h, const std::string &odd) {
	            // The host has to exist: a path without one is refused earlier with 66, as the row
	            // before shows. A manifest is JSON and so must be UTF-8, which the byte ff in this
	            // name rules out.
	            write_script(odd + "/host", "exit 0\n");
	            return h.bridge({"install", "--host", odd + "/host"});
            },
            65, "is not valid UTF-8"},
        error_row{"InstallHostNamesASourceThatIsMissing",
            [](fake_home &h, const std::string &odd) { return h.bridge({"install-host", "--from", odd}); }, 66,
            "no built host to copy at"},
        error_row{"InstallHostNamesAFileThatIsNotOurs",
            [](fake_home &h, const std::string &odd) {
	            write_text(odd, "a file of the user's");
	            return h.bridge({"install-host", "--host", odd});
            },
            1, "is not a Ravlo host; left in place"},
        error_row{"InstallHostNamesAFolderItCannotCreate",
            [](fake_home &h, const std::string &odd) {
	            // A file stands where the first folder of the path should be, so making bin below
	            // it fails for root too.
	            write_text(odd, "a file where a folder goes");
	            return h.bridge({"install-host", "--host", odd + "/bin/host"});
            },
            1, "cannot create"},
        error_row{"InstallHostNamesTheCopyItMayNotWrite",
            [](fake_home &h, const std::string &odd) {
	            h.mkdir(hostile);
	            auto as_owner = as_home_owner(h);
	            // Takes effect because the command runs as the owner; root would write here
	            // regardless. The folder is opened again before the row returns, so it can be
	            // removed later.
	            fs::permissions(odd, fs::perms(0555));
	            auto r = h.bridge({"install-host", "--host", odd + "/host"}, as_owner);
	            fs::permissions(odd, fs::perms(0755));
	            return r;
            },
            77, "is yours but not writable"},
        error_row{"UninstallHostNamesAFileThatIsNotOurs",
            [](fake_home &h, const std::string &odd) {
	            write_text(odd, "a file of the user's");
	            return h.bridge({"uninstall-host", "--host", odd});
            },
            1, "is not a Ravlo host; left in place"},
        error_row{"UninstallHostNamesAHostItMayNotRemove",
            [](fake_home &h, const std::string &odd) {
	            // Installed while the folder can still be written, so that the removal below is
	            // the step that fails. Deleting a file needs write permission on its folder, not
	            // on the file.
	            EXPECT_EQ(h.bridge({"install-host", "--host", odd + "/host"}).status, 0);
	            auto as_owner = as_home_owner(h);
	            fs::permissions(odd, fs::perms(0555));
	            auto r = h.bridge({"uninstall-host", "--host", odd + "/host"}, as_owner);
	            fs::permissions(odd, fs::perms(0755));
	            return r;
            },
            77, "cannot remove"},
        error_row{"InstallNamesAFolderItMayNotWrite",
            [](fake_home &h, const std::string &) {
	            auto as_owner = as_home_owner(h);
	            /* The home is a folder of its own in the test's: its owner must reach it. */
	            fs::permissions(fs::path(h.path()).parent_path(), fs::perms(0755));
	            // Set after the home has changed hands, on the folder where install writes the
	            // manifest. The error names that folder, and its path carries the hostile name
	            // because the home does.
	            fs::permissions(h / ".config/chromium", fs::perms(0555));
	            auto r = h.bridge({"install", "--host", recording_host_path}, as_owner);
	            fs::permissions(h / ".config/chromium", fs::perms(0755));
	            return r;
            },
            77, "is yours but not writable", true},
        error_row{"SendNamesAFolderItCannotEnter",
            [](fake_home &h, const std::string &odd) {
	            return h.bridge({"send", R"({"action":"ping"})", "--host", odd + "/host"});
            },
            69, "cannot start the host"},
        error_row{"AnUnknownCommandIsNamedEscaped",
            [](fake_home &h, const std::string &odd) { return h.bridge({odd}); }, 64, "unknown command"},
        error_row{"MoveAsideNamesAPathThatIsMissing",
            [](fake_home &h, const std::string &odd) { return h.bridge({"move-aside", odd, odd + ".old"}); }, 66,
            "nothing was moved"},
        error_row{"RemoveLeftoversNamesAFolderNotOurs",
            [](fake_home &h, const std::string &odd) {
	            // The folder exists, so the refusal is about which folder it is: the command
	            // deletes files, and must not do that in a place which is not the presence folder.
	            h.mkdir(hostile);
	            return h.bridge({"remove-leftovers", odd});
            },
            64, "is not Ravlo's presence folder"}),
    [](const auto &row) { return std::string(row.param.name); });

/* ---- HOME that names no home ---- */

struct home_state {
	const char *name;
	// The file cannot be named in the table, because its folder is made anew for each test; the
	// test puts the real path in place of the mark.
	std::optional<std::string> value;  /* nullopt: unset; "@file" a file the test makes */
	const char *said;                  /* what the error says */
	const char *code;                  /* the problem the doctor's document names */
};

/* Longer than any path the system opens, in names short enough to be folders. */
std::string
overlong_path()
{
	std::string p = "/tmp";
	// Each turn adds 14 characters. With a PATH_MAX of 4096 it stops at 4106, after 293 folders.
	// Each name has only 13, so it is the whole path that is too long and not a part of it.
	while (p.size() <= PATH_MAX)
		p += "/a-folder-name";
	return p;
}

// Three states share home-unset because none of them gives an absolute path to look at; the
// message still tells them apart. /dev/null exists but is no folder, so it goes with the plain
// file.
const home_state home_states[] = {{"Unset", std::nullopt, "HOME is not set", "home-unset"},
    {"Empty", "", "HOME is empty", "home-unset"}, {"Relative", "home", "HOME is relative", "home-unset"},
    {"DevNull", "/dev/null", "HOME (/dev/null) is not a folder", "home-not-a-folder"},
    {"AFile", "@file", "is not a folder", "home-not-a-folder"},
    {"TooLong", overlong_path(), "and the system opens no path of", "home-path-too-long"}};

struct home_command {
	const char *name;
	std::vector<std::string> args;
	int status;          /* 78, or what a command that needs no home gives */
	bool json_report;    /* stdout is the doctor's document */
};

// --layout fixes which folders are meant, so these rows do not depend on the system the tests run
// on. The last two commands never ask for the home and must work whatever HOME says.
const home_command home_commands[] = {
    {"Doctor", {"doctor", "--layout", "linux"}, 78, false},
    {"DoctorJson", {"doctor", "--layout", "linux", "--json"}, 78, true},
    {"Install", {"install", "--layout", "linux", "--host", "/bin/true"}, 78, false},
    {"Uninstall", {"uninstall", "--layout", "linux"}, 78, false},
    {"InstallHost", {"install-host", "--layout", "linux"}, 78, false},
    {"UninstallHost", {"uninstall-host", "--layout", "linux"}, 78, false},
    {"SendToTheRegisteredHost", {"send", R"({"action":"ping"})"}, 78, false},
    {"SendWithHostNeedsNoHome", {"send", R"({"action":"ping"})", "--host", "@recording"}, 0, false},
    {"DecodeNeedsNoHome", {"decode", "presence:1.0"}, 0, false},
};

struct home_row {
	home_state state;
	home_command command;
};

std::vector<home_row>
home_rows()
{
	std::vector<home_row> rows;
	// Each command meets each state, so 9 commands and 6 states give 54 rows. A new entry in
	// either table is tested against the whole of the other.
	for (const auto &c : home_commands)
		for (const auto &s : home_states)
			rows.push_back({s, c});
	return rows;
}

void
PrintTo(const home_row &row, std::ostream *os)
{
	*os << row.command.name << " with HOME " << (row.state.value ? "\"" + row.state.value->substr(0, 60) + "\"" : "unset");
}

class UnusableHome : public ::testing::TestWithParam<home_row> {};

TEST_P(UnusableHome, SaidWithAStatusOfItsOwnAndNothingTouched)
{
	const auto &[state, command] = GetParam();
	// Starts out empty, so whatever is found in it afterwards was made by the tool.
	temp_dir cwd;
	run_options o;
	o.args = command.args;
	for (auto &a : o.args)
		if (a == "@recording")
			a = recording_host_path;
	temp_dir elsewhere;
	const std::string file = elsewhere.path() + "/not-a-home";
	write_text(file, "a file of the user's");
	// An unset value never equals "@file", so it passes through as nullopt and HOME is removed
	// from the environment.
	o.env = {{"HOME", state.value == "@file" ? file : state.value}, {"XDG_CONFIG_HOME", std::nullopt},
	    {"XDG_DATA_HOME", std::nullopt}};
	o.cwd = cwd.path();
	auto r = run_program(bridge_path, o);
	EXPECT_EQ(r.status, command.status) << r.out << r.err;
	/* A relative HOME must not turn into folders below wherever the tool was started. */
	EXPECT_EQ(list_dir(cwd.path()), std::vector<std::string>{}) << r.out << r.err;
	/* Nor a file named by HOME be moved aside, or written, for folders below it. */
	EXPECT_EQ(list_dir(elsewhere.path()), std::vector<std::string>{"not-a-home"}) << r.out << r.err;
	EXPECT_EQ(read_file(file), "a file of the user's");
	// Commands that need no home end here, having shown their status and that they touched
	// nothing. What follows is about the refusal.
	if (command.status != 78)
		return;
	EXPECT_TRUE(contains(r.err, state.said)) << r.err;
	if (!command.json_report) {
		// The reason goes to stderr alone, so a caller that reads stdout does not take it for a
		// report.
		EXPECT_EQ(r.out, "");
		return;
	}
	auto doc = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(doc.is_discarded()) << r.out;
	EXPECT_EQ(doc["ok"], false);
	// One section only: every other check would depend on a home that is not there. An ASSERT, as
	// the first element is read next.
	ASSERT_EQ(doc["sections"].size(), 1u) << r.out;
	EXPECT_EQ(doc["sections"][0]["key"], "home");
	EXPECT_EQ(doc["sections"][0]["checks"][0]["id"], "home-set");
	EXPECT_EQ(doc["sections"][0]["checks"][0]["problem"]["code"], state.code);
	// No command the doctor could print would change the caller's HOME, so the fix is null, as it
	// is for a problem that repair cannot mend.
	EXPECT_TRUE(doc["sections"][0]["checks"][0]["problem"]["fix"].is_null()) << r.out;
	ASSERT_EQ(doc["problems"].size(), 1u) << r.out;
	EXPECT_EQ(doc["problems"][0]["sections"], json::array({"home"}));
}

// Joins the two names, as in DoctorWithUnsetHome, so both tables need unique names for the tests
// to have them.
INSTANTIATE_TEST_SUITE_P(Rows, UnusableHome, ::testing::ValuesIn(home_rows()),
    [](const auto &row) { return std::string(row.param.command.name) + "With" + row.param.state.name + "Home"; });

/* --help carries the status, so a caller can tell it from "problems found". */
TEST(UnusableHomeStatus, ListedInHelp)
{
	auto r = run_with(bridge_path, {"--help"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(contains(r.out, "78")) << r.out;
	EXPECT_TRUE(contains(r.out, "HOME is unset, empty, relative, not a folder or too long")) << r.out;
}

} // namespace
