/*
 * ravlo-bridge: registers the native-messaging host with every browser on
 * the machine, checks the registration, and sends messages through it.
 */
#include <exception>
#include <iostream>

#include "commands.h"
#include "options.h"
#include "visible_text.h"

#ifndef RAVLO_BRIDGE_VERSION
#error "RAVLO_BRIDGE_VERSION must name the tool's version"
#endif

using namespace ravlo_bridge;

int
main(int argc, char **argv)
{
	std::string command = argc > 1 ? argv[1] : "";
	/* The last resort: whatever escapes is our fault, and is said to be. */
	try {
		auto c = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
		if (c.help) {
			print_usage(std::cout);
			return exit_ok;
		}
		if (c.version) {
			std::cout << "ravlo-bridge " RAVLO_BRIDGE_VERSION "\n";
			return exit_ok;
		}
		if (!c.error.empty()) {
			std::cerr << "error: " << visible(c.error) << "\n";
			if (c.command == nullptr)
				print_usage(std::cerr);
			return exit_usage;
		}
		return c.command->run(c, std::cin, std::cout, std::cerr);
	} catch (const environment_error &e) {
		std::cerr << "error: " << visible(e.what()) << "\n";
		return exit_config;
	} catch (const std::exception &e) {
		std::cerr << "error: ravlo-bridge " << visible(command) << " stopped on an internal error: " << visible(e.what())
		          << "\n";
	} catch (...) {
		std::cerr << "error: ravlo-bridge " << visible(command) << " stopped on an internal error\n";
	}
	return exit_software;
}
