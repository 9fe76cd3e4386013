/*
 * command-line-fuzzer: the tool's command line, each input its arguments
 * split at NUL bytes. Held to: a parse that does not refuse names what to
 * do (a command row, --help or --version); a command named carries its
 * function; and the advice that repeats the command with the options
 * parsed is built from any of them.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.h"

using namespace ravlo_bridge;

/* More than any command takes; what a shell could pass is far more, and parsing is linear. */
constexpr std::size_t most_arguments = 64;

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args(1);
	for (size_t i = 0; i < size && args.size() <= most_arguments; i++) {
		if (data[i] == 0)
			args.emplace_back();
		else
			args.back().push_back(static_cast<char>(data[i]));
	}
	auto c = parse_command_line(args);
	if (!c.error.empty())
		return 0;
	if (c.command == nullptr && !c.help && !c.version)
		std::abort();
	if (c.command != nullptr && c.command->run == nullptr)
		std::abort();
	if (c.command != nullptr)
		(void)advised_command(c.command->name, c.s);
	return 0;
}
