/*
 * The command line: every command and the options each accepts, in one
 * table that the parser, --help and the tests all read, so that a command
 * never accepts an option it would ignore. Each option row stores its own
 * value and each command row names its own function, so that neither the
 * parser nor main knows any option or command by name.
 */
#ifndef RAVLO_BRIDGE_OPTIONS_H
#define RAVLO_BRIDGE_OPTIONS_H

#include <iosfwd>
#include <string>
#include <vector>

#include "commands.h"

namespace ravlo_bridge {

/*
 * One option: how it is spelled, and what it stores into the settings.
 * set gets the value (empty for a flag) and returns the reason it is
 * refused, or nothing; the parser itself knows no option by name.
 */
struct option_spec {
	const char *name;   /* "--host" */
	const char *value;  /* "PATH"; nullptr for a flag */
	bool is_path;       /* an empty value is a usage error */
	bool repeatable;    /* otherwise given twice is a usage error */
	std::string help;   /* lines of --help; "\n" starts another */
	std::string (*set)(settings &s, const std::string &value);
};

struct command_spec;

/* A parsed command line, or the usage error that stopped it. */
struct parsed_command {
	const command_spec *command = nullptr; /* nullptr with help or version */
	bool help = false;
	bool version = false;
	settings s;
	std::vector<std::string> operands;
	std::string error;        /* non-empty: refuse with exit_usage */
};

/* A command's work: its exit status. Operands of "-" are read from in. */
using command_function = int (*)(const parsed_command &c, std::istream &in, std::ostream &out, std::ostream &err);

struct command_spec {
	const char *name;
	const char *operand;             /* "JSON|-"; nullptr: takes none */
	std::vector<const char *> options;
	const char *summary;             /* lines of --help, each indented by six */
	command_function run;
};

const std::vector<option_spec> &option_table();
const std::vector<command_spec> &command_table();

parsed_command parse_command_line(const std::vector<std::string> &args);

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
