/*
 * ravlo-bridge: registers the native-messaging host with every browser on
 * the machine, checks the registration, and sends messages through it.
 */
#include <exception>
#include <iostream>
#include <iterator>

#include "commands.h"
#include "options.h"
#include "visible_text.h"

#ifndef RAVLO_BRIDGE_VERSION
#error "RAVLO_BRIDGE_VERSION must name the tool's version"
#endif

namespace {

using namespace ravlo_bridge;

int
run(const command_line &c)
{
	const settings &s = c.s;
	auto argument = [&] {
		if (c.operands[0] != "-")
			return c.operands[0];
		return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
	};
	/* decode reads no more than it would take, and a byte over to say so. */
	auto bounded_argument = [&] {
		if (c.operands[0] != "-")
			return c.operands[0];
		std::string text(decode_input_limit + 1, '\0');
		std::cin.read(text.data(), static_cast<std::streamsize>(text.size()));
		text.resize(static_cast<size_t>(std::cin.gcount()));
		return text;
	};
	if (c.command == "install")
		return install(s, std::cout, std::cerr);
	if (c.command == "uninstall")
		return uninstall(s, std::cout, std::cerr);
	if (c.command == "install-host")
		return install_host(s, std::cout, std::cerr);
	if (c.command == "uninstall-host")
		return uninstall_host(s, std::cout, std::cerr);
	if (c.command == "doctor")
		return doctor(s, std::cout, std::cerr);
	if (c.command == "repair")
		return repair(s, std::cout, std::cerr);
	if (c.command == "send")
		return send(s, argument(), std::cout, std::cerr);
	return decode(bounded_argument(), std::cout, std::cerr);
}

} // namespace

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
			std::cerr << "error: " << c.error << "\n";
			if (c.command.empty())
				print_usage(std::cerr);
			return exit_usage;
		}
		return run(c);
	} catch (const environment_error &e) {
		std::cerr << "error: " << visible(e.what()) << "\n";
		return exit_config;
	} catch (const std::exception &e) {
		std::cerr << "error: ravlo-bridge " << command << " stopped on an internal error: " << e.what()
		          << "\n";
	} catch (...) {
		std::cerr << "error: ravlo-bridge " << command << " stopped on an internal error\n";
	}
	return exit_software;
}
