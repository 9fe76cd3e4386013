/*
 * The command line: every command and the options each accepts, in one
 * table that the parser, --help and the tests all read, so that a command
 * never accepts an option it would ignore.
 */
#ifndef RAVLO_BRIDGE_OPTIONS_H
#define RAVLO_BRIDGE_OPTIONS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "commands.h"

namespace ravlo_bridge {

struct option_spec {
	const char *name;   /* "--host" */
	const char *value;  /* "PATH"; nullptr for a flag */
	bool is_path;       /* an empty value is a usage error */
	bool repeatable;
	std::string help;   /* lines of --help; "\n" starts another */
};

struct command_spec {
	const char *name;
	const char *operand;             /* "JSON|-"; nullptr: takes none */
	std::vector<const char *> options;
	const char *summary;             /* lines of --help, each indented by six */
};

const std::vector<option_spec> &option_table();
const std::vector<command_spec> &command_table();

/* A parsed command line, or the usage error that stopped it. */
struct command_line {
	std::string command;      /* empty with help or version */
	bool help = false;
	bool version = false;
	settings s;
	std::vector<std::string> operands;
	std::string error;        /* non-empty: refuse with exit_usage */
};

command_line parse_command_line(const std::vector<std::string> &args);

void print_usage(std::ostream &out);

/*
 * The command line, ready to paste, that runs command with those of s's
 * settings that command takes: advice keeps the --system, --root, --host
 * and the rest that the user is working with. --force and
 * --remove-extension-id are left for the user to add.
 */
std::string advised_command(const std::string &command, const settings &s);

} // namespace ravlo_bridge

#endif
