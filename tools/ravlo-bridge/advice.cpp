/* How ravlo-bridge names itself and its arguments in the commands it advises. */
#include "advice.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include "bundle.h"
#include "visible_text.h"

namespace ravlo_bridge {

namespace fs = std::filesystem;

std::string
shell_quote(const std::string &s)
{
	// An empty string must be quoted, or the word would vanish from the command.
	if (!s.empty() &&
	    s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%_+=:,./-") ==
	        std::string::npos)
		return s;
	std::string q = "'";
	// A single quote can't be escaped inside single quotes, so it closes them, adds \' and
	// reopens: it's becomes 'it'\''s'.
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

namespace {

/* The first ravlo-bridge that a shell's PATH search would run, links resolved. */
fs::path
found_on_path()
{
	const char *path = getenv("PATH");
	if (path == nullptr)
		return {};
	std::string_view rest(path);
	for (;;) {
		auto colon = rest.find(':');
		std::string_view dir = rest.substr(0, colon);
		// Empty entries are skipped, so "/a::/b" tries only /a and /b.
		if (!dir.empty()) {
			std::error_code ec;
			fs::path candidate = fs::path(dir) / "ravlo-bridge";
			if (fs::is_regular_file(candidate, ec))
				return fs::canonical(candidate, ec);
		}
		// Checked after the directory, because the last entry has no colon behind it.
		if (colon == std::string_view::npos)
			return {};
		rest.remove_prefix(colon + 1);
	}
}

} // namespace

std::string
tool_command(bool terminal)
{
	fs::path self = own_executable();
	// The bare name is also the fallback when the program's own path is unknown.
	if (self.empty() || found_on_path() == self)
		return "ravlo-bridge";
	return terminal ? visible_shell_word(self.string()) : shell_quote(self.string());
}

std::string
user_name(uid_t uid)
{
	const passwd *pw = ::getpwuid(uid);
	return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string
shell_line(const std::vector<std::vector<std::string>> &steps)
{
	static const std::string self = own_executable().string();
	std::string line;
	for (const auto &argv : steps) {
		if (!line.empty())
			line += " && ";
		bool leading = true;   /* still in sudo, env and its NAME=VALUE words */
		for (size_t i = 0; i < argv.size(); i++) {
			// Only the command word is swapped for the tool's name: in "sudo A=b TOOL repair TOOL"
			// the first TOOL is, while the second is quoted as an ordinary argument. tool_command
			// returns its word ready for the shell, so it isn't quoted again.
			bool is_tool = leading && !self.empty() && argv[i] == self;
			line += (i == 0 ? "" : " ") + (is_tool ? tool_command(true) : visible_shell_word(argv[i]));
			leading = leading && (argv[i] == "sudo" || argv[i] == "env" || argv[i].find('=') != std::string::npos);
		}
	}
	return line;
}

} // namespace ravlo_bridge
