/*
 * scripts/setup.sh, with the steps it runs stood in for: it builds in a
 * folder of its own, whatever a developer configured before, and says
 * either that the tool was not installed or where it is, never both.
 */
#include <gtest/gtest.h>

#include "bridge_tool.h"

using namespace ravlo_test;

TEST(Setup, BuildsInItsOwnFolderAndNeverContradictsItself)
{
	struct {
		const char *name;
		const char *earlier_generator; /* of build-setup; nullptr: none yet */
		std::string configure;         /* the configure line it must run */
	} rows[] = {
	    {"first run", nullptr, "-S . -B build-setup -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF"},
	    {"after Makefiles", "Unix Makefiles", "-S . -B build-setup -DCMAKE_BUILD_TYPE=Release -DRAVLO_BUILD_TESTS=OFF"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		fake_home home;
		/* A copy of the tree's scripts, with cmake failing and prerequisites a no-op. */
		const std::string tree = home / "tree";
		write_text(tree + "/scripts/setup.sh", read_file(RAVLO_SOURCE_DIR "/scripts/setup.sh"));
		write_script(tree + "/scripts/prerequisites.sh", "exit 0\n");
		write_script(home / "bin/cmake", "echo \"$*\" >> \"$HOME/cmake.log\"; exit 1\n");
		/* A developer's own build folder, of another generator. */
		write_text(tree + "/build/CMakeCache.txt", "CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n");
		if (row.earlier_generator)
			write_text(tree + "/build-setup/CMakeCache.txt",
			    std::string("CMAKE_GENERATOR:INTERNAL=") + row.earlier_generator + "\n");
		run_options o;
		o.args = {tree + "/scripts/setup.sh"};
		o.env["HOME"] = home.path();
		o.env["PATH"] = home / "bin" + ":/usr/bin:/bin";
		auto r = run_program("/bin/sh", o);
		EXPECT_EQ(r.status, 1) << r.out << r.err;
		EXPECT_EQ(read_file(home / "cmake.log"), row.configure + "\n");
		EXPECT_NE(r.out.find("was not installed"), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("is installed as"), std::string::npos) << r.out;
		EXPECT_EQ(read_file(tree + "/build/CMakeCache.txt"), "CMAKE_GENERATOR:INTERNAL=Unix Makefiles\n");
	}
}
