/*
 * The command line. The tables below are the whole truth about which
 * command takes which option: the parser refuses anything else before a
 * command runs, and --help is printed from them.
 */
#include "options.h"

#include "advice.h"
#include "bundle.h"
#include "fix_plan.h"
#include "leftovers.h"
#include "move_aside.h"
#include "visible_text.h"

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <iterator>
#include <ostream>
#include <set>
#include <string_view>

#include <sys/stat.h>

namespace ravlo_bridge {

namespace {

namespace fs = std::filesystem;

/* Where the host goes by default, for --help. */
std::string
default_hosts_help()
{
	// The paths follow the system the tool runs on and not --layout, because option_table builds
	// this text once, with no settings at hand.
	bool mac = current_platform() == platform::macos;
	return std::string("the host program; default, the one inside the application\n"
	                   "bundle this tool runs from, else per user:\n  ") +
	       (mac ? "~/Library/Application Support/Ravlo/bridge/ravlo-native-messaging"
	            : "~/.local/lib/ravlo/ravlo-native-messaging") +
	       "\nand system-wide:\n  " +
	       (mac ? "/Library/Application Support/Ravlo/bridge/ravlo-native-messaging"
	            : "/usr/local/lib/ravlo/ravlo-native-messaging");
}

// Joins the --browser keys of one platform with single blanks, in the order browsers_for lists
// them. The --browser help passes the running system, while contradiction passes the chosen
// layout, so the two lists can differ in one run.
std::string
browser_names(platform p)
{
	std::string names;
	for (const auto &b : browsers_for(p))
		names += (names.empty() ? "" : " ") + b.key;
	return names;
}

// One line of the exit status list in --help. A meaning may hold line breaks, which print_indented
// lines up under the text.
struct status_row {
	int code;
	const char *meaning;
};

/* The one scheme every command follows; sysexits(3) numbers where one fits. */
const status_row exit_statuses[] = {
    {exit_ok, "done, or nothing needed doing"},
    {exit_problems, "something was left undone: a manifest not ours kept, a file not written;\n"
                    "doctor: problems found; repair: problems remain after it"},
    {exit_host_status, "send: the host answered, but exited with a status other than 0 (printed)"},
    {exit_usage, "the command line is wrong; nothing was touched"},
    {exit_bad_data, "send, decode: the message or the host's reply is not what a browser accepts;\n"
                    "install: a path that a manifest cannot hold"},
    {exit_no_input, "the host to register or copy is missing or cannot run"},
    {exit_cannot_run, "send: the host could not be started, or gave no reply (whatever its status)"},
    {exit_software, "an internal error of this tool"},
    {exit_no_permission, "not allowed to write or remove a file (sudo, or --user); repair by root\n"
                         "in a user's home without the right to take that user's ids"},
    {exit_config, "HOME is unset, empty, relative, not a folder or too long, and the command\n"
                  "needs your home; nothing was touched (doctor --json still prints its report)"},
};

// Writes text line by line, the first line behind first_indent blanks and each later one behind
// indent. A caller that has already written the start of the line passes 0 for the first: with 28
// and 0, "a\nb" puts a right after the option's name and b at column 28. Text should not end in a
// newline, or a last line of blanks alone follows.
void
print_indented(std::ostream &out, std::string_view text, size_t indent, size_t first_indent)
{
	bool first = true;
	for (;;) {
		auto nl = text.find('\n');
		// On the last line nl is npos, and substr then gives all that remains.
		out << std::string(first ? first_indent : indent, ' ') << text.substr(0, nl) << "\n";
		if (nl == std::string_view::npos)
			return;
		text.remove_prefix(nl + 1);
		first = false;
	}
}

// Finds an option by its exact spelling, dashes included and without any "=value". The pointer
// leads into option_table's static vector, so it stays valid until the program ends; nullptr means
// no row has that name.
const option_spec *
find_option(std::string_view name)
{
	for (const auto &o : option_table())
		if (name == o.name)
			return &o;
	return nullptr;
}

// Compares the text and not the pointers: the names in a command's row and in option_table are
// separate string literals.
bool
takes(const command_spec &c, std::string_view option)
{
	return std::any_of(c.options.begin(), c.options.end(), [&](const char *o) { return option == o; });
}

std::string
option_list(const command_spec &c)
{
	std::string list;
	for (const char *o : c.options)
		list += (list.empty() ? "" : " ") + std::string(o);
	return list.empty() ? "none" : list;
}

/* What each option stores; the reason a value is refused, or empty. */
template <auto member>
std::string
set_path(settings &s, const std::string &v)
{
	// Kept as typed: a relative path stays relative here. An empty value does not get this far,
	// since the rows that use this setter are marked is_path and the parser refuses it first.
	s.*member = fs::path(v);
	return {};
}

template <auto member>
std::string
set_true(settings &s, const std::string &)
{
	s.*member = true;
	return {};
}

// Writes the default again, so the settings alone cannot tell that --user was given. That is why
// contradiction looks at the names given to find --user beside --system.
std::string
set_user(settings &s, const std::string &)
{
	s.system_wide = false;
	return {};
}

std::string
set_root(settings &s, const std::string &v)
{
	// Made absolute against the current folder at parse time. A non-empty system_root also serves
	// as the sign that --root was given.
	s.system_root = fs::absolute(v);
	return {};
}

std::string
set_layout(settings &s, const std::string &v)
{
	if (v != "linux" && v != "macos")
		return "--layout is linux or macos";
	s.layout = v == "macos" ? platform::macos : platform::linux_os;
	return {};
}

// Takes any name without a check, because which names are known depends on the layout, and
// --layout may come later on the line. contradiction checks them once all options are read.
std::string
add_browser(settings &s, const std::string &v)
{
	s.browsers.push_back(v);
	return {};
}

std::string
add_extension_id(settings &s, const std::string &v)
{
	if (!is_chromium_extension_id(v))
		return "\"" + v + "\" is not an extension id (32 letters a to p)";
	s.who.extension_ids.push_back(v);
	return {};
}

std::string
add_firefox_extension_id(settings &s, const std::string &v)
{
	if (!is_firefox_extension_id(v))
		return "\"" + v + "\" is not a Firefox add-on id (name@domain, or a {GUID})";
	s.who.firefox_extension_ids.push_back(v);
	return {};
}

// Ids of both kinds share the one list, and an id must have the form of at least one of them.
// Whether the same id is also being added is left to contradiction, since the option that adds it
// may still follow.
std::string
add_leaving_id(settings &s, const std::string &v)
{
	if (!is_chromium_extension_id(v) && !is_firefox_extension_id(v))
		return "\"" + v + "\" is neither an extension id nor a Firefox add-on id";
	if (v == companion_extension_id || v == companion_edge_extension_id)
		return v + " is the companion's own id, always allowed; it cannot be removed";
	s.leaving.push_back(v);
	return {};
}

std::string
set_timeout(settings &s, const std::string &v)
{
	char *end = nullptr;
	long secs = std::strtol(v.c_str(), &end, 10);
	// Four ways to be refused: no digits at all ("" or "abc") leaves end at the start; "10s"
	// leaves end on the s; 0 and negative numbers are too small; 3601 is too large. A number too
	// big for long comes back from strtol as LONG_MAX, so the upper bound catches that too.
	if (end == v.c_str() || *end != '\0' || secs <= 0 || secs > 3600)
		return "--timeout takes whole seconds from 1 to 3600";
	s.timeout = std::chrono::seconds(secs);
	return {};
}

/* The adapters from a parsed command line to each command's function. */
template <int (*command)(const settings &, std::ostream &, std::ostream &)>
int
without_operand(const parsed_command &c, std::istream &, std::ostream &out, std::ostream &err)
{
	// The command is a template argument, so each instance is a plain function that fits
	// command_function and can stand in a table row. Standard input is dropped: these commands
	// have no operand that could ask for it.
	return command(c.s, out, err);
}

int
run_move_aside(const parsed_command &c, std::istream &, std::ostream &out, std::ostream &err)
{
	// Both operands are there because parse_command_line sets an error unless their number matches
	// the row's "PATH NEW". Changing that text in command_table changes how many this may index.
	return move_aside_command(c.operands[0], c.operands[1], out, err);
}

int
run_remove_leftovers(const parsed_command &c, std::istream &, std::ostream &out, std::ostream &err)
{
	return remove_leftovers_command(c.operands[0], out, err);
}

int
run_send(const parsed_command &c, std::istream &in, std::ostream &out, std::ostream &err)
{
	if (c.operands[0] != "-")
		return send(c.s, c.operands[0], out, err);
	std::string message(send_input_limit + 1, '\0');
	in.read(message.data(), static_cast<std::streamsize>(message.size()));
	// read fills less than the buffer when the input ends early, which is the usual case. gcount
	// says how much came, and the resize cuts off the zero bytes left behind it, which would
	// otherwise become part of the message.
	message.resize(static_cast<size_t>(in.gcount()));
	return send(c.s, message, out, err);
}

/* send and decode read no more than they would take, and a byte over to say so. */
int
run_decode(const parsed_command &c, std::istream &in, std::ostream &out, std::ostream &err)
{
	if (c.operands[0] != "-")
		return decode(c.operands[0], out, err);
	std::string text(decode_input_limit + 1, '\0');
	in.read(text.data(), static_cast<std::streamsize>(text.size()));
	// Trimmed to what was read, as in run_send; a text that fills the whole buffer is one byte
	// over the limit, and decode can tell it from one that just fits.
	text.resize(static_cast<size_t>(in.gcount()));
	return decode(text, out, err);
}

/*
 * --host names a file. Every command refuses a folder there, in
 * install-host's words, before it touches anything: taken for the host,
 * a folder would be moved aside and a copy put in its place.
 */
std::string
host_is_a_folder(const settings &s)
{
	if (!s.host)
		return {};
	// back() below needs a non-empty string. The parser guarantees it by refusing an empty --host,
	// whose row is marked is_path.
	const auto &text = s.host->native();
	// With --root the file looked at is the staged one: --root /stage and --host /usr/lib/x give
	// /stage/usr/lib/x. relative_path drops the leading slash, without which the / operator would
	// throw the root away and yield /usr/lib/x.
	auto on_disk = s.system_root.empty() ? *s.host : s.system_root / fs::absolute(*s.host).relative_path();
	struct stat st {};
	// A trailing slash is enough, even when nothing is there yet. stat follows links, so a link to
	// a folder counts as a folder. A path that does not exist passes, since install-host may be
	// about to create it.
	if (text.back() == '/' || (::stat(on_disk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
		return "--host " + visible(text) + " is a folder, not the host";
	return {};
}

/* Contradictions and options that would do nothing, found once all are read. */
std::string
contradiction(const settings &s, const std::set<std::string_view> &given)
{
	// given holds the options as spelled in the table. It is needed where the settings keep only
	// the outcome: --user --system and --system alone both end with system_wide true.
	bool said_user = given.count("--user") != 0, said_system = given.count("--system") != 0;
	bool said_layout = given.count("--layout") != 0;
	if (said_user && said_system)
		return "--user and --system contradict each other; give one";
	// Judged after the whole line is read, so --root may stand before --system.
	if (!s.system_root.empty() && !s.system_wide)
		return "--root stages system-wide files: it goes with --system";
	if (s.host && s.app)
		return "--host and --app both name the host; give one";
	if (auto why = host_is_a_folder(s); !why.empty())
		return why;
	// An id is compared with both lists of added ids, since leaving does not record which kind it
	// is. The match is exact text.
	for (const auto &id : s.leaving)
		if (std::find(s.who.extension_ids.begin(), s.who.extension_ids.end(), id) != s.who.extension_ids.end() ||
		    std::find(s.who.firefox_extension_ids.begin(), s.who.firefox_extension_ids.end(), id) !=
		        s.who.firefox_extension_ids.end())
			return id + " is both added (--extension-id) and removed (--remove-extension-id); give one";
	if (s.user_data_dir && (s.system_wide || !s.browsers.empty()))
		return "--user-data-dir names one browser's own folder: it goes without --system and --browser";
	for (const auto &name : s.browsers) {
		// Looks a name up by key in one platform's table. The result is compared with end() from a
		// separate browsers_for call, so this relies on both calls giving the same container.
		auto known = [&](platform p) {
			const auto &t = browsers_for(p);
			return std::find_if(t.begin(), t.end(), [&](const browser &b) { return b.key == name; });
		};
		// Checked against the chosen layout and not the running system, so a package for the other
		// system can be staged with that system's browser names.
		if (known(s.layout) != browsers_for(s.layout).end())
			continue;
		// A name that only the other system has gets its own message, which says "this layout" if
		// --layout was given and "this system" if not. A name found in neither table falls through
		// to the plain refusal.
		platform other = s.layout == platform::macos ? platform::linux_os : platform::macos;
		if (auto b = known(other); b != browsers_for(other).end())
			return b->name + " is a " + (other == platform::macos ? "macOS" : "Linux") + " browser, not one of " +
			       (said_layout ? "this layout" : "this system") + "; the names here are: " +
			       browser_names(s.layout);
		return "unknown browser " + name + "; the names are: " + browser_names(s.layout);
	}
	return {};
}

} // namespace

// Built on the first call and kept for the life of the program. The parser relies on that:
// find_option returns pointers into it, and the set of given options holds views of its names.
const std::vector<option_spec> &
option_table()
{
	// The two flags in each row are is_path and then repeatable. --help prints the rows in this
	// order. A new option needs a row here and its name in the row of each command that takes it,
	// or the parser refuses it there.
	static const std::vector<option_spec> table{
	    {"--user", nullptr, false, false, "per-user files (the default)", set_user},
	    {"--system", nullptr, false, false, "system-wide files, for every user",
	        set_true<&settings::system_wide>},
	    {"--root", "DIR", true, false, "with --system: write under DIR (staging for packages)", set_root},
	    {"--layout", "linux|macos", false, false,
	        "use that system's folders; default, this system's (with\n--root, stages a package for the other "
	        "system)", set_layout},
	    {"--host", "PATH", true, false, default_hosts_help(), set_path<&settings::host>},
	    {"--app", "PATH", true, false,
	        "the application bundle (Ravlo.app) whose\nContents/Helpers/ravlo-native-messaging is the host",
	        set_path<&settings::app>},
	    {"--from", "PATH", true, false,
	        "the built host to copy; default, the ravlo-native-messaging\nbeside this tool, else the build's",
	        set_path<&settings::from>},
	    {"--browser", "NAME", false, true,
	        "act on this browser only (repeatable); names:\n" + browser_names(current_platform()), add_browser},
	    {"--user-data-dir", "PATH", true, false,
	        "a Chromium-family browser run with --user-data-dir=PATH:\nits manifest goes to "
	        "PATH/NativeMessagingHosts", set_path<&settings::user_data_dir>},
	    {"--extension-id", "ID", false, true,
	        "also allow this Chromium extension id (unpacked builds of\nthe companion have their own); the "
	        "companion's ids\nkpbmeghcnjdaflioehmpcgkbdnjaflic and hgmpbocjkaenfidlmhbgpkcoejnadfil\nare always "
	        "allowed", add_extension_id},
	    {"--firefox-extension-id", "ID", false, true,
	        "also allow this Firefox add-on id; a new manifest allows\ncompanion@ravlo.com when none is given",
	        add_firefox_extension_id},
	    {"--remove-extension-id", "ID", false, true,
	        "stop allowing an id that an earlier install added (the\ncompanion's own cannot be removed)",
	        add_leaving_id},
	    {"--force", nullptr, false, false,
	        "replace what stands at a manifest's path and is not ours (another\nprogram's manifest, a link, a "
	        "folder), keeping it as a numbered backup\nbeside it: NAME.json.bak, then NAME.json.bak.1, ...",
	        set_true<&settings::force>},
	    {"--timeout", "SECONDS", false, false,
	        "how long to wait for the host; default 3 for doctor, 10 for send;\na whole doctor run ends "
	        "within it plus one second, whatever the\nmachine holds", set_timeout},
	    {"--json", nullptr, false, false, "doctor, repair: print the findings as one JSON object",
	        set_true<&settings::json>},
	};
	return table;
}

const std::vector<command_spec> &
command_table()
{
	// Each name in an options list must have a row in option_table, because print_usage uses what
	// find_option returns without a check. The operand text is more than help: the parser counts
	// its words to know how many operands to expect.
	static const std::vector<command_spec> table{
	    {"install-host", nullptr, {"--user", "--system", "--root", "--layout", "--from", "--host"},
	        "Copy the built host to its installed place (or to --host PATH). Replaces\n"
	        "only an earlier copy of the host, never another file.",
	        without_operand<install_host>},
	    {"uninstall-host", nullptr, {"--user", "--system", "--root", "--layout", "--host"},
	        "Remove the installed host; any other file at that path stays.",
	        without_operand<uninstall_host>},
	    {"install", nullptr,
	        {"--user", "--system", "--root", "--layout", "--host", "--app", "--browser", "--user-data-dir",
	            "--extension-id", "--firefox-extension-id", "--remove-extension-id", "--force"},
	        "Write the host manifest \"com.ravlo.native_messaging\" for every supported browser:\n"
	        "per user where the browser's profile folder exists, or (--system) into each\n"
	        "system-wide folder. Ids allowed before stay allowed. What is not ours is\n"
	        "left alone (exit 1) unless --force, which keeps it as a numbered backup.\n"
	        "Prints one line per browser, and nothing when nothing changed.",
	        without_operand<install>},
	    {"uninstall", nullptr, {"--user", "--system", "--root", "--layout", "--browser", "--user-data-dir"},
	        "Remove the manifests that install wrote, and only those that are ours; a\n"
	        "shared system-wide manifest stays while a browser not named still reads it.",
	        without_operand<uninstall>},
	    {"doctor", nullptr,
	        {"--user", "--system", "--root", "--layout", "--host", "--browser", "--user-data-dir", "--extension-id",
	            "--firefox-extension-id", "--timeout", "--json"},
	        "Check each browser's registration and run the host as that browser would;\n"
	        "print a fix under each failure. Exit status 1 when anything fails. With\n"
	        "--host PATH, also check that host, and that every manifest names it.",
	        without_operand<doctor>},
	    {"repair", nullptr,
	        {"--user", "--system", "--root", "--layout", "--host", "--browser", "--user-data-dir", "--extension-id",
	            "--firefox-extension-id", "--timeout", "--json"},
	        "Run the doctor, then every fix it prints that needs neither sudo nor a person,\n"
	        "each step only after the one before succeeded; never deletes what a user may\n"
	        "want (it moves such things aside). Then check again and print the report\n"
	        "(--json: the doctor's document with \"steps\" and \"mended\"). Exit status 1\n"
	        "when problems remain. Run by root in a user's home, it judges and acts as\n"
	        "that user, but gives back, as root, what an earlier root run left there.",
	        without_operand<repair>},
	    {"send", "JSON|-",
	        {"--user", "--system", "--root", "--layout", "--host", "--browser", "--user-data-dir", "--timeout"},
	        "Frame JSON (or standard input, for -), run the host (the registered one by\n"
	        "default), print its reply and its exit status with what that means.",
	        run_send},
	    {"move-aside", "PATH NEW", {},
	        "Rename PATH to NEW, a new name beside it, as the doctor's fixes do: never\n"
	        "onto a name that is taken (then nothing moves, and the exit status is 1).",
	        run_move_aside},
	    {"remove-leftovers", "FOLDER", {},
	        "Remove the half-written presence records that interrupted hosts left in FOLDER,\n"
	        "Ravlo's presence folder (NAME.tmp.PID of a process that is gone), however many;\n"
	        "nothing else there. Any other folder is refused. Says how many it removed.",
	        run_remove_leftovers},
	    {"decode", "TEXT|-", {},
	        "Print the message inside a ravlo://browser?payload= URL or a Safari notification\n"
	        "object (presence:VERSION, or base64 of the message's JSON).",
	        run_decode},
	};
	return table;
}

// Reads the words from left to right and stops at the first error, which it returns in error
// instead of throwing. The settings may then be half filled, so a caller must look at error, help
// and version before it runs the command.
parsed_command
parse_command_line(const std::vector<std::string> &args)
{
	parsed_command c;
	if (args.empty()) {
		c.error = "no command given";
		return c;
	}
	const std::string &first = args[0];
	if (first == "help" || first == "--help" || first == "-h") {
		c.help = true;
		return c;
	}
	// Known only as the first word, with whatever follows ignored. After a command, --version is
	// an unknown option.
	if (first == "--version" || first == "version") {
		c.version = true;
		return c;
	}
	const auto &commands = command_table();
	auto cmd = std::find_if(commands.begin(), commands.end(), [&](const command_spec &k) { return first == k.name; });
	if (cmd == commands.end()) {
		// The hint is for an option put before its command, as in "--user install". A lone "-" is
		// too short to be an option and is reported as an unknown command.
		c.error = first.size() > 1 && first[0] == '-' ? "unknown option " + first + " (a command comes first)"
		                                               : "unknown command " + first;
		return c;
	}
	// Points into the static table, so it outlives this call. It stays set when --help follows the
	// command.
	c.command = &*cmd;

	/* Each option given, so that one meant once is not silently overridden by a second. */
	std::set<std::string_view> given;
	for (size_t i = 1; i < args.size(); i++) {
		const std::string &a = args[i];
		// Ends the parse at once: later words are not judged, and neither are contradictions or
		// the number of operands. An error earlier on the line has already returned. A --help that
		// stands where an option expects its value is taken as that value and never reaches this
		// test.
		if (a == "--help" || a == "-h") {
			c.help = true;
			return c;
		}
		// Operands and options may be mixed in any order. A lone "-" is an operand, meaning
		// standard input to send and decode, and so is an empty word. Any other word with a
		// leading dash is taken as an option.
		if (a.size() < 2 || a[0] != '-' || a == "-") {
			c.operands.push_back(a);
			continue;
		}
		// Split at the first "=" only, so --host=/a=b gives the path /a=b. Without one, eq is npos
		// and the name is the whole word.
		auto eq = a.find('=');
		const std::string name = a.substr(0, eq);
		const option_spec *o = find_option(name);
		if (o == nullptr) {
			c.error = "unknown option " + name;
			return c;
		}
		if (!takes(*cmd, name)) {
			c.error = first + " does not take " + name + "; its options: " + option_list(*cmd);
			return c;
		}
		// The view stored is the table's own name and not the local string, which is gone at the
		// end of this turn while the set lives on. insert comes first in the test so that
		// repeatable options are recorded too.
		if (!given.insert(o->name).second && !o->repeatable) {
			c.error = name + " is given more than once; give it once";
			return c;
		}
		std::string value;
		if (o->value == nullptr) {
			// A flag refuses even an empty value, as in "--json=".
			if (eq != std::string::npos) {
				c.error = name + " takes no value";
				return c;
			}
		} else if (eq != std::string::npos)
			value = a.substr(eq + 1);
		else if (i + 1 < args.size())
			value = args[++i];
		else {
			// Reached only when the option is the last word. Otherwise the next word is taken
			// whatever it looks like: in "--host --json" the path is "--json".
			c.error = name + " needs a value";
			return c;
		}
		// Catches both "--host=" and an empty word after --host, which an unset shell variable in
		// quotes would leave.
		if (o->is_path && value.empty()) {
			c.error = name + " needs a path, not an empty word";
			return c;
		}
		if (auto why = o->set(c.s, value); !why.empty()) {
			c.error = why;
			return c;
		}
	}
	// Only now, when every option has been stored, can options be judged against each other
	// whatever their order.
	if (auto why = contradiction(c.s, given); !why.empty()) {
		c.error = why;
		return c;
	}
	/* One operand a word of its name: "PATH NEW" takes two. */
	std::size_t wanted = cmd->operand ? 1 + static_cast<std::size_t>(std::count(cmd->operand, cmd->operand +
	                                                                  std::char_traits<char>::length(cmd->operand), ' '))
	                                  : 0;
	// Counts the blanks in the operand text: "PATH NEW" has one and wants two operands, "JSON|-"
	// has none and wants one, and nullptr wants none. The adapters index operands without a check
	// of their own and depend on this test.
	if (c.operands.size() != wanted)
		c.error = first + (!wanted            ? " takes no arguments besides options"
		                   : first == "send" ? " takes one message (JSON text, or - for standard input)"
		                   : wanted == 2     ? " takes two paths: " + std::string(cmd->operand)
		                   : first == "decode" ? " takes one text (or - for standard input)"
		                                       : " takes one path: " + std::string(cmd->operand));
	return c;
}

std::string
advised_command(const std::string &command, const settings &s)
{
	// The locations are taken under the same --root as the settings, so the advice speaks of the
	// files the user is working with.
	fix_planner plan(s, locations_from_environment(s.system_root), own_executable().string());
	return shell_line({plan.again(command)});
}

void
print_usage(std::ostream &out)
{
	out << "usage: ravlo-bridge COMMAND [OPTIONS]\n\nCommands:\n";
	for (const auto &k : command_table()) {
		std::string line = std::string("  ") + k.name;
		if (k.operand)
			line += std::string(" ") + k.operand;
		for (const char *name : k.options) {
			// Not checked for nullptr: this holds as long as each name in command_table has its
			// row in option_table.
			const option_spec *o = find_option(name);
			std::string word = std::string(" [") + name + (o->value ? std::string(" ") + o->value : "") + "]" +
			                   (o->repeatable ? "..." : "");
			// Breaks before a word that would take the line past 100 columns, so an option and its
			// value are never parted.
			if (line.size() + word.size() > 100) {
				out << line << "\n";
				// The new line is indented by the two leading blanks plus the command's name, 9
				// for install. Each word brings its own leading blank, so the brackets line up
				// below the first one, or below the operand where the command has one.
				line = std::string(std::string("  ").size() + std::string(k.name).size(), ' ');
			}
			line += word;
		}
		out << line << "\n";
		print_indented(out, k.summary, 6, 6);
	}
	out << "\nOptions:\n";
	for (const auto &o : option_table()) {
		std::string head = std::string("  ") + o.name + (o.value ? std::string(" ") + o.value : "");
		// Pads the name to the column where the help begins. The longest now,
		// "--firefox-extension-id ID", fills 27 of the 28 columns and keeps one blank; anything
		// longer would get a line to itself, with its help starting on the next.
		if (head.size() < 28)
			head.resize(28, ' ');
		else
			head += "\n" + std::string(28, ' ');
		out << head;
		print_indented(out, o.help, 28, 0);
	}
	// Written by hand, since the parser handles --version as a first word and it has no row in
	// option_table.
	out << "  --version                 print the version\n"
	       "\nEvery option that takes a value may also be written --option=value.\n"
	       "An option not marked ... is refused when given twice.\n"
	       "\nExit status:\n";
	for (const auto &row : exit_statuses) {
		std::string code = "  " + std::to_string(row.code);
		// Pads the number to the same 7 columns that print_indented gives the later lines of a
		// meaning; the two must change together.
		code.resize(7, ' ');
		out << code;
		print_indented(out, row.meaning, 7, 0);
	}
}

} // namespace ravlo_bridge
