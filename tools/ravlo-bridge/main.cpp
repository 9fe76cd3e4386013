/*
 * ravlo-bridge: registers the native-messaging host with every browser on
 * the machine, checks the registration, and sends messages through it.
 */
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "commands.h"

namespace {

using namespace ravlo_bridge;

void
usage(std::ostream &out)
{
	auto where_user = current_platform() == platform::macos
	                      ? "~/Library/Application Support/Ravlo/bridge/ravlo-native-messaging"
	                      : "~/.local/lib/ravlo/ravlo-native-messaging";
	auto where_system = current_platform() == platform::macos
	                        ? "/Library/Application Support/Ravlo/bridge/ravlo-native-messaging"
	                        : "/usr/local/lib/ravlo/ravlo-native-messaging";
	out << "usage: ravlo-bridge COMMAND [OPTIONS]\n"
	       "\n"
	       "Commands:\n"
	       "  install-host [--user|--system] [--from PATH] [--host PATH]\n"
	       "      Copy the built host to its installed place (or to --host PATH).\n"
	       "  install [--user|--system] [--host PATH] [--extension-id ID]... [--firefox-extension-id ID]...\n"
	       "      Write the host manifest \"com.ravlo.native_messaging\" for every supported browser:\n"
	       "      per user where the browser's profile folder exists, or (--system) into each\n"
	       "      system-wide folder that can be created. Prints one line per browser.\n"
	       "  uninstall [--user|--system]\n"
	       "      Remove the manifests that install wrote, and only those that are ours.\n"
	       "  doctor [--user|--system] [--extension-id ID]... [--firefox-extension-id ID]...\n"
	       "      Check each browser's registration and run the host as that browser would;\n"
	       "      print a fix under each failure. Exit status 1 when anything fails.\n"
	       "  send JSON|- [--host PATH]\n"
	       "      Frame JSON (or standard input, for -), run the host (the registered one by\n"
	       "      default), print its reply and what its exit status means; exit with that status.\n"
	       "\n"
	       "Options:\n"
	       "  --user                    per-user files (the default)\n"
	       "  --system                  system-wide files, for every user\n"
	       "  --host PATH               the host program; default, per user:\n"
	       "                              " << where_user << "\n"
	       "                            and system-wide:\n"
	       "                              " << where_system << "\n"
	       "  --from PATH               install-host: the built host to copy; default, the\n"
	       "                            ravlo-native-messaging beside this tool, else the build's\n"
	       "  --extension-id ID         also allow this Chromium extension id (unpacked builds of\n"
	       "                            the companion have their own); the companion's ids\n"
	       "                            kpbmeghcnjdaflioehmpcgkbdnjaflic and hgmpbocjkaenfidlmhbgpkcoejnadfil\n"
	       "                            are always allowed\n"
	       "  --firefox-extension-id ID the Firefox add-on id allowed; default " << default_firefox_extension_id << "\n"
	       "  --root DIR                write system-wide files under DIR (staging for packages)\n"
	       "  --layout linux|macos      use that system's folders; default, this system's (with\n"
	       "                            --root, stages a package for the other system)\n"
	       "  --timeout SECONDS         how long doctor and send wait for the host; default 10\n";
}

bool
needs_value(std::string_view opt)
{
	return opt == "--host" || opt == "--from" || opt == "--extension-id" ||
	       opt == "--firefox-extension-id" || opt == "--root" || opt == "--timeout" || opt == "--layout";
}

} // namespace

int
main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty()) {
		usage(std::cerr);
		return exit_usage;
	}
	const std::string command = args[0];
	if (command == "help" || command == "--help" || command == "-h") {
		usage(std::cout);
		return exit_ok;
	}

	settings s;
	std::vector<std::string> positional;
	for (size_t i = 1; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a == "--help" || a == "-h") {
			usage(std::cout);
			return exit_ok;
		}
		if (a == "--user") {
			s.system_wide = false;
			continue;
		}
		if (a == "--system") {
			s.system_wide = true;
			continue;
		}
		if (needs_value(a)) {
			if (i + 1 >= args.size()) {
				std::cerr << "error: " << a << " needs a value\n";
				return exit_usage;
			}
			const std::string &v = args[++i];
			if (a == "--host")
				s.host = v;
			else if (a == "--from")
				s.from = v;
			else if (a == "--layout") {
				if (v != "linux" && v != "macos") {
					std::cerr << "error: --layout is linux or macos\n";
					return exit_usage;
				}
				s.layout = v == "macos" ? platform::macos : platform::linux_os;
			} else if (a == "--root")
				s.system_root = std::filesystem::absolute(v);
			else if (a == "--extension-id") {
				if (!is_chromium_extension_id(v)) {
					std::cerr << "error: \"" << v << "\" is not an extension id (32 letters a to p)\n";
					return exit_usage;
				}
				s.who.extension_ids.push_back(v);
			} else if (a == "--firefox-extension-id") {
				if (v.empty()) {
					std::cerr << "error: --firefox-extension-id needs a non-empty id\n";
					return exit_usage;
				}
				s.who.firefox_extension_ids.push_back(v);
			} else if (a == "--timeout") {
				char *end = nullptr;
				long secs = std::strtol(v.c_str(), &end, 10);
				if (end == v.c_str() || *end != '\0' || secs <= 0 || secs > 3600) {
					std::cerr << "error: --timeout takes whole seconds from 1 to 3600\n";
					return exit_usage;
				}
				s.timeout = std::chrono::seconds(secs);
			}
			continue;
		}
		if (a.size() > 1 && a[0] == '-' && a != "-") {
			std::cerr << "error: unknown option " << a << "\n";
			return exit_usage;
		}
		positional.push_back(a);
	}

	std::size_t wanted = command == "send" ? 1 : 0;
	if (positional.size() != wanted) {
		std::cerr << "error: " << command
		          << (wanted ? " takes one message (JSON text, or - for standard input)\n"
		                     : " takes no arguments besides options\n");
		return exit_usage;
	}

	try {
		if (command == "install")
			return install(s, std::cout, std::cerr);
		if (command == "uninstall")
			return uninstall(s, std::cout, std::cerr);
		if (command == "install-host")
			return install_host(s, std::cout, std::cerr);
		if (command == "doctor")
			return doctor(s, std::cout, std::cerr);
		if (command == "send") {
			std::string message = positional[0];
			if (message == "-")
				message.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
			return send(s, message, std::cout, std::cerr);
		}
	} catch (const std::exception &e) {
		std::cerr << "error: " << e.what() << "\n";
		return exit_problems;
	}
	std::cerr << "error: unknown command " << command << "\n";
	usage(std::cerr);
	return exit_usage;
}
