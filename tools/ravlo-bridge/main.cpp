/*
 * ravlo-bridge: registers the native-messaging host with every browser on
 * the machine, checks the registration, and sends messages through it.
 */
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>

#include "commands.h"

#ifndef RAVLO_BRIDGE_VERSION
#error "RAVLO_BRIDGE_VERSION must name the tool's version"
#endif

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
	       "  uninstall-host [--user|--system] [--host PATH]\n"
	       "      Remove the installed host.\n"
	       "  install [--user|--system] [--host PATH|--app PATH] [--browser NAME]... [--user-data-dir PATH]\n"
	       "          [--extension-id ID]... [--firefox-extension-id ID]... [--remove-extension-id ID]... [--force]\n"
	       "      Write the host manifest \"com.ravlo.native_messaging\" for every supported browser:\n"
	       "      per user where the browser's profile folder exists, or (--system) into each\n"
	       "      system-wide folder. Ids allowed before stay allowed. A manifest of that name that\n"
	       "      is not ours is left alone (exit 1) unless --force, which keeps it as NAME.json.bak.\n"
	       "      Prints one line per browser, and nothing when nothing changed.\n"
	       "  uninstall [--user|--system] [--browser NAME]... [--user-data-dir PATH]\n"
	       "      Remove the manifests that install wrote, and only those that are ours.\n"
	       "  doctor [--user|--system] [--browser NAME]... [--extension-id ID]... [--firefox-extension-id ID]...\n"
	       "      Check each browser's registration and run the host as that browser would;\n"
	       "      print a fix under each failure. Exit status 1 when anything fails.\n"
	       "  send JSON|- [--host PATH]\n"
	       "      Frame JSON (or standard input, for -), run the host (the registered one by\n"
	       "      default), print its reply and what its exit status means; exit with that status,\n"
	       "      or 65 when the host's output is not one whole reply frame.\n"
	       "  decode TEXT|-\n"
	       "      Print the message inside a ravlo://browser?payload= URL or a Safari notification\n"
	       "      object (presence:VERSION, or base64 of the message's JSON).\n"
	       "\n"
	       "Options:\n"
	       "  --user                    per-user files (the default)\n"
	       "  --system                  system-wide files, for every user\n"
	       "  --host PATH               the host program; default, the one inside the application\n"
	       "                            bundle this tool runs from, else per user:\n"
	       "                              " << where_user << "\n"
	       "                            and system-wide:\n"
	       "                              " << where_system << "\n"
	       "  --app PATH                the application bundle (Ravlo.app) whose\n"
	       "                            Contents/Helpers/ravlo-native-messaging is the host\n"
	       "  --from PATH               install-host: the built host to copy; default, the\n"
	       "                            ravlo-native-messaging beside this tool, else the build's\n"
	       "  --browser NAME            act on this browser only (repeatable); names:\n"
	       "                            ";
	std::string names;
	for (const auto &b : browsers_for(current_platform()))
		names += (names.empty() ? "" : " ") + b.key;
	out << names << "\n"
	       "  --user-data-dir PATH      a Chromium-family browser run with --user-data-dir=PATH:\n"
	       "                            its manifest goes to PATH/NativeMessagingHosts\n"
	       "  --extension-id ID         also allow this Chromium extension id (unpacked builds of\n"
	       "                            the companion have their own); the companion's ids\n"
	       "                            kpbmeghcnjdaflioehmpcgkbdnjaflic and hgmpbocjkaenfidlmhbgpkcoejnadfil\n"
	       "                            are always allowed\n"
	       "  --firefox-extension-id ID also allow this Firefox add-on id; a new manifest allows\n"
	       "                            " << default_firefox_extension_id << " when none is given\n"
	       "  --remove-extension-id ID  stop allowing an id that an earlier install added\n"
	       "  --force                   replace a manifest of our name that is not ours, keeping\n"
	       "                            a backup beside it\n"
	       "  --root DIR                with --system: write under DIR (staging for packages)\n"
	       "  --layout linux|macos      use that system's folders; default, this system's (with\n"
	       "                            --root, stages a package for the other system)\n"
	       "  --timeout SECONDS         how long doctor and send wait for the host; default 3 for\n"
	       "                            doctor, 10 for send\n"
	       "  --version                 print the version\n";
}

bool
needs_value(std::string_view opt)
{
	return opt == "--host" || opt == "--from" || opt == "--extension-id" || opt == "--firefox-extension-id" ||
	       opt == "--root" || opt == "--timeout" || opt == "--layout" || opt == "--app" ||
	       opt == "--browser" || opt == "--user-data-dir" || opt == "--remove-extension-id";
}

int
refuse(const std::string &why)
{
	std::cerr << "error: " << why << "\n";
	return exit_usage;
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
	if (command == "--version" || command == "version") {
		std::cout << "ravlo-bridge " RAVLO_BRIDGE_VERSION "\n";
		return exit_ok;
	}

	settings s;
	bool said_user = false, said_system = false;
	std::vector<std::string> positional;
	for (size_t i = 1; i < args.size(); i++) {
		const std::string &a = args[i];
		if (a == "--help" || a == "-h") {
			usage(std::cout);
			return exit_ok;
		}
		if (a == "--user" || a == "--system") {
			(a == "--user" ? said_user : said_system) = true;
			s.system_wide = a == "--system";
			continue;
		}
		if (a == "--force") {
			s.force = true;
			continue;
		}
		if (a == "--json" && command == "doctor") {
			s.json = true;
			continue;
		}
		if (needs_value(a)) {
			if (i + 1 >= args.size())
				return refuse(a + " needs a value");
			const std::string &v = args[++i];
			if (a == "--host")
				s.host = v;
			else if (a == "--from")
				s.from = v;
			else if (a == "--app")
				s.app = v;
			else if (a == "--user-data-dir")
				s.user_data_dir = v;
			else if (a == "--browser")
				s.browsers.push_back(v);
			else if (a == "--layout") {
				if (v != "linux" && v != "macos")
					return refuse("--layout is linux or macos");
				s.layout = v == "macos" ? platform::macos : platform::linux_os;
			} else if (a == "--root")
				s.system_root = std::filesystem::absolute(v);
			else if (a == "--extension-id") {
				if (!is_chromium_extension_id(v))
					return refuse("\"" + v + "\" is not an extension id (32 letters a to p)");
				s.who.extension_ids.push_back(v);
			} else if (a == "--firefox-extension-id") {
				if (!is_firefox_extension_id(v))
					return refuse("\"" + v + "\" is not a Firefox add-on id (name@domain, or a {GUID})");
				s.who.firefox_extension_ids.push_back(v);
			} else if (a == "--remove-extension-id") {
				if (!is_chromium_extension_id(v) && !is_firefox_extension_id(v))
					return refuse("\"" + v + "\" is neither an extension id nor a Firefox add-on id");
				s.leaving.push_back(v);
			} else if (a == "--timeout") {
				char *end = nullptr;
				long secs = std::strtol(v.c_str(), &end, 10);
				if (end == v.c_str() || *end != '\0' || secs <= 0 || secs > 3600)
					return refuse("--timeout takes whole seconds from 1 to 3600");
				s.timeout = std::chrono::seconds(secs);
			}
			continue;
		}
		if (a.size() > 1 && a[0] == '-' && a != "-")
			return refuse("unknown option " + a);
		positional.push_back(a);
	}

	/* Contradictions and options that would do nothing, refused before anything is touched. */
	if (said_user && said_system)
		return refuse("--user and --system contradict each other; give one");
	if (!s.system_root.empty() && !s.system_wide)
		return refuse("--root stages system-wide files: it goes with --system");
	if (s.host && s.app)
		return refuse("--host and --app both name the host; give one");
	if (s.user_data_dir && (s.system_wide || !s.browsers.empty()))
		return refuse("--user-data-dir names one browser's own folder: it goes without --system and --browser");
	for (const auto &name : s.browsers) {
		const auto &table = browsers_for(s.layout);
		if (std::none_of(table.begin(), table.end(), [&](const browser &b) { return b.key == name; })) {
			std::string names;
			for (const auto &b : table)
				names += " " + b.key;
			return refuse("unknown browser " + name + "; the names are:" + names);
		}
	}

	std::size_t wanted = command == "send" || command == "decode" ? 1 : 0;
	if (positional.size() != wanted)
		return refuse(command + (!wanted            ? " takes no arguments besides options"
		                         : command == "send" ? " takes one message (JSON text, or - for standard input)"
		                                             : " takes one text (or - for standard input)"));
	auto argument = [&] {
		if (positional[0] != "-")
			return positional[0];
		return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
	};

	try {
		if (command == "install")
			return install(s, std::cout, std::cerr);
		if (command == "uninstall")
			return uninstall(s, std::cout, std::cerr);
		if (command == "install-host")
			return install_host(s, std::cout, std::cerr);
		if (command == "uninstall-host")
			return uninstall_host(s, std::cout, std::cerr);
		if (command == "doctor")
			return doctor(s, std::cout, std::cerr);
		if (command == "send")
			return send(s, argument(), std::cout, std::cerr);
		if (command == "decode")
			return decode(argument(), std::cout, std::cerr);
	} catch (const std::exception &e) {
		std::cerr << "error: " << e.what() << "\n";
		return exit_problems;
	}
	std::cerr << "error: unknown command " << command << "\n";
	usage(std::cerr);
	return exit_usage;
}
