/*
 * Every path of the host under valgrind's memcheck: no invalid access, no
 * uninitialised read, and every heap block freed before exit, whatever the
 * outcome. Runs the dynamically linked build, whose heap valgrind can see.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "presence_home.h"

using namespace ravlo_test;

namespace {

const std::string dynamic_host = RAVLO_DYNAMIC_HOST_PATH;
const std::string valgrind = RAVLO_VALGRIND_PATH;

TEST(Memcheck, EveryPathIsCleanAndFreesItsHeap)
{
	using namespace std::string_literals;
	struct {
		const char *name;
		std::string input;
		int status;
		bool home; /* a HOME with a support folder */
	} cases[] = {
	    {"ping", frame(R"({"action":"ping"})"), 0, false},
	    {"presence with a family", frame(R"({"action":"presence","browser_family":"edge"})"), 0, true},
	    {"presence without HOME", frame(R"({"action":"presence"})"), 8, false},
	    {"open", frame(R"({"action":"open","u":"https://example.com/"})"), 0, false},
	    {"download_best past a NUL", frame("{\"action\":\"download_best\"}\0tail"s), 0, false},
	    {"unsupported", frame("x"), 5, false},
	    {"too large", frame_header(262145), 2, false},
	    {"body cut short", frame_header(64) + "{}", 4, false},
	    {"header cut short", "\x01\x00"s, 1, false},
	    {"largest message", frame(R"({"action":"ping","p":")" + std::string(262144 - 24, 'p') + "\"}"),
	        0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		presence_home h;
		temp_dir logs;
		const std::string log = logs.path() + "/memcheck.log";
		run_options o;
		o.args = {"--quiet", "--leak-check=full", "--show-leak-kinds=all",
		    "--errors-for-leak-kinds=all", "--error-exitcode=99", "--trace-children=no",
		    "--child-silent-after-fork=yes", "--log-file=" + log, dynamic_host};
		o.chunks = {c.input};
		if (c.home)
			o.env["HOME"] = h.home;
		else
			o.env["HOME"] = std::nullopt;
		o.env["RAVLO_LAUNCH_RECORD"] = std::nullopt;
		auto r = run_program(valgrind, o);
		EXPECT_EQ(r.status, c.status) << read_file(log);
		EXPECT_EQ(read_file(log), "");
	}
}

} // namespace
