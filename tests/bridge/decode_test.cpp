/* decode: the message inside what the host and the Safari companion hand to the application. */
#include <gtest/gtest.h>

#include "bridge_tool.h"

using namespace ravlo_test;

TEST(Decode, ReadsTheApplicationURLAndSafarisNotificationObject)
{
	/* {"action":"open","url":"https://example.org/?a=1&b=2"}, in both alphabets. */
	const std::string url_payload = "eyJhY3Rpb24iOiJvcGVuIiwidXJsIjoiaHR0cHM6Ly9leGFtcGxlLm9yZy8_YT0xJmI9MiJ9";
	// The two payloads differ in one character: the bytes g/? come out as Zy8_ in base64url and as
	// Zy8/ in standard base64, which write the value 63 differently.
	const std::string std_payload = "eyJhY3Rpb24iOiJvcGVuIiwidXJsIjoiaHR0cHM6Ly9leGFtcGxlLm9yZy8/YT0xJmI9MiJ9";
	const std::string message = R"({"action":"open","url":"https://example.org/?a=1&b=2"})";
	// A row either succeeds with status 0 and one line of output, or fails with 65 and no output.
	struct {
		const char *name;
		// The short message {"a":1} is 7 bytes, so its base64 is 10 characters and two padding
		// signs. It has to read the same with ==, with %3D%3D and with no padding.
		std::string input;
		int status;
		std::string out;
	} cases[] = {
	    {"application URL", "ravlo://browser?payload=" + url_payload, 0,
	        R"({"kind":"request","message":)" + message + "}\n"},
	    {"Safari request", std_payload, 0, R"({"kind":"request","message":)" + message + "}\n"},
	    {"Safari request, padded", "eyJhIjoxfQ==", 0, R"({"kind":"request","message":{"a":1}})" "\n"},
	    {"Safari presence", "presence:2.4.1", 0, R"({"kind":"presence","version":"2.4.1"})" "\n"},
	    {"URL whose payload is not base64url", "ravlo://browser?payload=eyJh+IjoxfQ", 65, ""},
	    {"base64 of something not JSON", "aGVsbG8=", 65, ""},
	    {"base64 of a JSON list", "WzFd", 65, ""},
	    {"plain text", "hello world", 65, ""},
	    /* As people paste them: */
	    {"other parameters first", "ravlo://browser?from=mail&payload=" + url_payload, 0,
	        R"({"kind":"request","message":)" + message + "}\n"},
	    {"other parameters after", "ravlo://browser?payload=eyJhIjoxfQ&v=2", 0,
	        R"({"kind":"request","message":{"a":1}})" "\n"},
	    {"percent-encoded padding", "ravlo://browser?payload=eyJhIjoxfQ%3D%3D", 0,
	        R"({"kind":"request","message":{"a":1}})" "\n"},
	    {"a fragment", "ravlo://browser?payload=eyJhIjoxfQ#top", 0, R"({"kind":"request","message":{"a":1}})" "\n"},
	    {"upper-case scheme", "RAVLO://browser?payload=eyJhIjoxfQ", 0,
	        R"({"kind":"request","message":{"a":1}})" "\n"},
	    {"base64 wrapped over lines", "eyJhY3Rpb24iOiJvcGVuIiwidXJsIjoiaHR0cHM6Ly9l\neGFtcGxlLm9yZy8/YT0xJmI9MiJ9\n", 0,
	        R"({"kind":"request","message":)" + message + "}\n"},
	    {"presence without a version", "presence:", 65, ""},
	    {"URL without a payload", "ravlo://browser?from=mail", 65, ""},
	    {"broken percent-encoding", "ravlo://browser?payload=eyJhIjoxfQ%3", 65, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_home home;
		auto r = home.bridge({"decode", c.input});
		EXPECT_EQ(r.status, c.status) << r.err;
		EXPECT_EQ(r.out, c.out);
		// Standard error has text exactly when decoding fails.
		EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
	}

	/* Which part could not be read. */
	for (const auto &[input, says] : std::vector<std::pair<std::string, std::string>>{
	         {"ravlo://browser?from=mail", "no payload parameter"},
	         {"ravlo://browser?payload=eyJh%zz", "% not followed by two hex digits"},
	         {"ravlo://browser?payload=aGVsbG8", "payload parameter is base64, but of bytes that are not JSON"},
	         {"ravlo://browser?payload=WzFd", "not of an object"},
	         {"presence:", "no version"}}) {
		// The URLs fail at successive stages: no parameter to be found, then %zz in the
		// percent-encoding, then aGVsbG8, which decodes to hello and is not JSON, then WzFd, which
		// decodes to [1] and is JSON but no object. Each message has to name its own stage.
		SCOPED_TRACE(input);
		fake_home home;
		auto r = home.bridge({"decode", input});
		EXPECT_EQ(r.status, 65);
		EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
	}

	/* From standard input, as pasted from a log, with its line break. */
	fake_home home;
	run_options piped;
	// The argument - makes decode read standard input. The line break at the end must not become
	// part of the version.
	piped.chunks = {"presence:1.0\n"};
	EXPECT_EQ(home.bridge({"decode", "-"}, piped).out, R"({"kind":"presence","version":"1.0"})" "\n");
}
