/*
 * The problem catalogue: one row a code. The words are the browsers' own,
 * looked up in browser_words.cpp by the failure a row names; a row with no
 * failure is one the browsers show nothing for (or a wait that never ends).
 */
#include "problem_catalogue.h"

#include <cstdlib>

#include "manifest.h"
#include "ravlo_app.h"

namespace ravlo_bridge {

namespace {

using pc = problem_code;
using fk = fix_kind;

// Shared by the rows for a host and for an application that run from a disk image or a
// translocated copy, so both give the same advice. Like the three strings after it, it is built
// when this file's globals are initialised, and rows() reads it. The table must therefore not be
// asked for from another file's global initialiser, which may run before these strings exist. None
// of the four ends in a full stop, since rows join them with other text.
const std::string move_to_applications =
    "Move Ravlo to /Applications (drag it out of the disk image or Downloads), open it once from "
    "there, and it registers its host again";
// The common opening of the five presence-folder rows, which carry on the sentence themselves. The
// one for a missing parent folder appends " without it. Create it"; the one for an unwritable
// presence folder appends ". Make it writable". An appended piece must thus bring its own leading
// space or full stop, or the words run together.
const std::string presence_fails = "The host replies \"presence_write_failed\"";
// Starts in lower case because the three Safari rows put it in mid-sentence, after "then " or
// after a colon. A row that opened with it would need its own capital.
const std::string safari_settings = "turn on \"Ravlo Safari Companion\" in Safari > Settings > Extensions";
// Stands alone as the fix of eight rows in which the host starts badly, hangs or answers wrongly,
// because replacing the host cures them all alike. The row for a script without an interpreter
// line puts its own explanation in front, so this has to stay a complete sentence that begins with
// a capital.
const std::string put_working_host = "Put a working host in place and register it";

// Builds the whole table afresh and returns it by value; problem_catalogue() is its one caller and
// keeps the result. Each row gives, in this order, the code, its name as text, what was found, the
// browser failure if there is one, the kind of fix and the words of the fix. The code and the text
// name are typed separately and nothing here compares them, so a renamed code needs both changed
// by hand.
std::vector<catalogue_entry>
rows()
{
	// A row's position is part of its meaning, because entry() uses the code's numeric value as
	// the index: manifest_missing comes first, so its value has to be 0, and manifest_not_a_file
	// after it has to be 1. A new code goes in at the same place here as in the enum. Failures,
	// unlike codes, repeat: the first seven rows all name no_manifest, since a browser that finds
	// no usable manifest says the same whatever the cause. A failure therefore cannot be turned
	// back into one code.
	return {
	    {pc::manifest_missing, "manifest-missing", "no file where the manifest goes, in a folder that is fine",
	        failure::no_manifest, fk::command, "Register the host"},
	    {pc::manifest_not_a_file, "manifest-not-a-file",
	        "a folder, a link to nothing or one that loops, or something else that is not a file where the manifest "
	        "goes",
	        failure::no_manifest, fk::command, "Register the host"},
	    {pc::manifest_folder_not_a_folder, "manifest-folder-not-a-folder",
	        "a file stands where the manifest's folder (or a folder above it) goes", failure::no_manifest,
	        fk::command, "Move the file aside and register the host"},
	    {pc::manifest_folder_dangling_link, "manifest-folder-dangling-link",
	        "the manifest's folder (or one above it) is a link to nothing", failure::no_manifest, fk::command,
	        "Create the folder the link names and register the host"},
	    {pc::manifest_folder_link_loop, "manifest-folder-link-loop",
	        "the manifest's folder (or one above it) is a link that loops", failure::no_manifest, fk::command,
	        "Move the link aside and register the host"},
	    {pc::manifest_folder_not_writable, "manifest-folder-not-writable",
	        "no manifest, and its folder is not writable, so install cannot write one", failure::no_manifest,
	        fk::command, "Give yourself write access to the folder and register the host"},
	    {pc::manifest_unreadable, "manifest-unreadable", "the manifest cannot be read", failure::no_manifest,
	        fk::command, "Write it afresh"},
	    /* Browsers read any size: past our bound we cannot say what they make of it, so we quote nothing. */
	    {pc::manifest_too_large, "manifest-too-large",
	        "the manifest is too large for the doctor to judge, thousands of times the size of ours", std::nullopt,
	        fk::command, "Write it afresh"},
	    {pc::manifest_not_json, "manifest-not-json", "the manifest is not a JSON object the browser reads",
	        failure::bad_json, fk::command, "Write it afresh"},
	    {pc::manifest_description_missing, "manifest-description-missing",
	        "the manifest has no \"description\", or an empty one, and both browsers refuse it", failure::bad_json,
	        fk::command, "Write it afresh"},
	    {pc::manifest_unknown_key, "manifest-unknown-key",
	        "the manifest holds a key Firefox does not know, and Firefox refuses it", failure::bad_json, fk::command,
	        "Write it afresh, keeping the old one as a backup"},
	    {pc::manifest_of_another_program, "manifest-of-another-program",
	        "another program's manifest stands at our path, and it does not serve Ravlo", failure::wrong_name,
	        fk::command,
	        "Put Ravlo's manifest in its place, keeping the other as a backup"},
	    {pc::manifest_wrong_name, "manifest-wrong-name", "the manifest's name is not its file name",
	        failure::wrong_name, fk::command,
	        "The name must be " + std::string(host_name) + ", as the file name without .json"},
	    {pc::manifest_wrong_type, "manifest-wrong-type", "the manifest's type is not stdio", failure::wrong_type,
	        fk::command, "Write it afresh"},
	    {pc::manifest_names_another_host, "manifest-names-another-host",
	        "the manifest names another host than the one --host names", std::nullopt, fk::command,
	        "Register the host named"},
	    {pc::host_path_relative, "host-path-relative", "the manifest's host path is not absolute",
	        failure::relative_path, fk::command, "Point it at the installed host by its absolute path"},
	    {pc::host_missing, "host-missing", "no file where the host should be", failure::host_missing, fk::command,
	        "Register the host that install places"},
	    /* It exists, so Chromium starts it, and what it says is what a host that dies at once gets. */
	    {pc::host_not_a_file, "host-not-a-file", "something that is not a file stands where the host should be",
	        failure::host_not_a_file, fk::command, "Register the host that install places"},
	    {pc::host_folder_unsearchable, "host-folder-unsearchable",
	        "a folder on the way to the host cannot be searched, so nobody can start it", failure::host_missing,
	        fk::command, "Make the folder searchable"},
	    {pc::host_folder_not_a_folder, "host-folder-not-a-folder",
	        "a file stands where a folder on the way to the host goes", failure::host_missing, fk::command,
	        "Move the file aside and put the host in place"},
	    {pc::host_folder_dangling_link, "host-folder-dangling-link",
	        "a folder on the way to the host is a link to nothing", failure::host_missing, fk::command,
	        "Create the folder the link names and register the host"},
	    {pc::host_link_loop, "host-link-loop", "a link on the way to the host loops", failure::host_missing,
	        fk::command, "Move the link aside and register the host"},
	    {pc::host_not_executable, "host-not-executable", "the host is a file that cannot be run",
	        failure::host_not_executable, fk::command, "Make it executable"},
	    {pc::host_on_noexec_mount, "host-on-noexec-mount",
	        "the host lies on a file system mounted noexec, where no program may be started",
	        failure::host_not_executable, fk::person,
	        "No command of ours lifts that: have it mounted without noexec, or keep the host on another file "
	        "system (install-host --host PATH, then install --host PATH)"},
	    {pc::host_transient, "host-transient", "the host lies in a disk image or a translocated copy",
	        failure::host_missing, fk::person, move_to_applications},
	    {pc::host_outside_application, "host-outside-application",
	        "the host lies outside the application that runs the doctor", std::nullopt, fk::command,
	        "Register the application's own host"},
	    {pc::application_transient, "application-transient",
	        "the application runs from a disk image or a translocated copy", std::nullopt, fk::person,
	        move_to_applications},
	    {pc::host_leftovers, "host-leftovers", "an interrupted install-host left a half-written copy",
	        std::nullopt, fk::command, "Remove it (install-host also removes it)"},
	    {pc::allowed_entry_malformed, "allowed-entry-malformed",
	        "an allowed entry the browser refuses, and with it the whole manifest", failure::malformed_origin,
	        fk::command, "Write it afresh"},
	    {pc::id_not_allowed, "id-not-allowed", "an extension or add-on id the manifest does not let in",
	        failure::id_not_allowed, fk::command, "Allow the extension"},
	    {pc::policy_unreadable, "policy-unreadable", "an administrator's policy file cannot be read", std::nullopt,
	        fk::person, "Check the managed preferences by hand"},
	    {pc::policy_blocked, "policy-blocked", "an administrator's policy blocks the host",
	        failure::policy_blocked, fk::person,
	        "Only an administrator can lift it: ask yours to add " + std::string(host_name) +
	            " to NativeMessagingAllowlist"},
	    {pc::policy_user_level_hosts, "policy-user-level-hosts",
	        "an administrator's policy makes the browser ignore per-user hosts", failure::user_level_ignored,
	        fk::sudo, "Register the host for all users instead (or ask your administrator)"},
	    {pc::policy_too_large, "policy-too-large",
	        "an administrator's policy file is larger, or nests deeper, than the doctor reads, so it cannot say "
	        "what the browser makes of it",
	        std::nullopt, fk::person, "Check the file by hand, or ask your administrator, whether it turns the host away"},
	    {pc::firefox_policy_blocks_native_messaging, "firefox-policy-blocks-native-messaging",
	        "an administrator's ExtensionSettings blocks the nativeMessaging permission, so Firefox turns the add-on "
	        "off",
	        std::nullopt, fk::person,
	        "Only an administrator can lift it: ask yours to drop \"nativeMessaging\" from blocked_permissions, or "
	        "to list it in allowed_permissions of an ExtensionSettings entry for the add-on's id"},
	    {pc::system_modes, "system-modes", "other users cannot read a system-wide manifest or reach its host",
	        failure::no_manifest, fk::sudo, "Let every user read and enter them"},
	    {pc::owned_by_another_user, "owned-by-another-user",
	        "the user's registration files belong to another user (a sudo install?)", std::nullopt, fk::sudo,
	        "Give them back to the home's owner"},
	    {pc::host_not_run_as_owner, "host-not-run-as-owner",
	        "root was asked to ping another user's host, which it does not run", std::nullopt, fk::person,
	        "Run the doctor as the home's owner to check it"},
	    {pc::host_start_failed, "host-start-failed", "the host could not be started",
	        failure::host_not_executable, fk::command, put_working_host},
	    {pc::host_stray_output, "host-stray-output", "the host writes what is not one reply frame",
	        failure::stray_output, fk::command, put_working_host},
	    {pc::host_hangs, "host-hangs", "the host does not answer in time", std::nullopt, fk::command,
	        put_working_host},
	    {pc::host_wrong_reply, "host-wrong-reply", "the host answers something other than Ravlo's reply",
	        std::nullopt, fk::command, put_working_host},
	    {pc::host_crashes, "host-crashes", "the host exits or is killed without replying", failure::host_crashes,
	        fk::command, put_working_host},
	    {pc::host_reply_not_json, "host-reply-not-json", "the host's reply frame is whole, but its body is not JSON",
	        failure::reply_not_json, fk::command, put_working_host},
	    {pc::host_reply_cut_short, "host-reply-cut-short",
	        "the host's output ends before its reply frame is whole (the header, or the length it announces)",
	        failure::reply_cut_short, fk::command, put_working_host},
	    {pc::host_reply_empty, "host-reply-empty", "the host's reply is a frame of length 0", failure::reply_empty,
	        fk::command, put_working_host},
	    {pc::host_script_without_interpreter, "host-script-without-interpreter",
	        "the host is a script with no \"#!\" line: Chromium runs it through /bin/sh, Firefox refuses to start it",
	        failure::script_without_interpreter, fk::command,
	        "Firefox starts no script that lacks a \"#!\" line naming its interpreter. " + put_working_host},
	    {pc::presence_parent_missing, "presence-parent-missing",
	        "the folder the presence folder goes in is missing", std::nullopt, fk::command,
	        presence_fails + " without it. Create it"},
	    {pc::presence_parent_not_a_folder, "presence-parent-not-a-folder",
	        "a file, or a link to nothing or that loops, stands where the folder the presence folder goes in "
	        "(or one above it) should be",
	        std::nullopt, fk::command, presence_fails + " without it. Move what stands there aside, and create it"},
	    {pc::presence_parent_not_writable, "presence-parent-not-writable",
	        "the folder the presence folder goes in is not writable", std::nullopt, fk::command,
	        presence_fails + ". Give yourself write access"},
	    {pc::presence_folder_not_writable, "presence-folder-not-writable", "the presence folder is not writable",
	        std::nullopt, fk::command, presence_fails + ". Make it writable"},
	    {pc::presence_folder_not_a_folder, "presence-folder-not-a-folder",
	        "something that is not a folder stands where the presence folder goes", std::nullopt, fk::command,
	        presence_fails + ". Move it aside; the host creates the folder"},
	    {pc::presence_record_unreadable, "presence-record-unreadable", "a presence record does not read, not even the start the host writes",
	        std::nullopt, fk::command,
	        "Move it aside; the host writes a new one when the companion next reaches it"},
	    {pc::presence_leftovers, "presence-leftovers", "an interrupted host left a half-written presence record",
	        std::nullopt, fk::command, "Remove it"},
	    {pc::pluginkit_failed, "pluginkit-failed", "macOS's pluginkit did not answer", std::nullopt, fk::person,
	        "Ask macOS directly: pluginkit -m -v -i " RAVLO_SAFARI_COMPANION_BUNDLE_ID},
	    {pc::safari_not_registered, "safari-not-registered", "macOS knows no Safari companion of Ravlo's",
	        std::nullopt, fk::person,
	        "Open Ravlo once from /Applications, so that macOS registers its companion, then " + safari_settings},
	    {pc::safari_other_copy, "safari-other-copy", "Safari runs another copy of the companion", std::nullopt,
	        fk::person, "Quit Ravlo, delete the other copy, open Ravlo from /Applications, then " + safari_settings},
	    {pc::safari_off, "safari-off", "Safari's companion is not turned on", std::nullopt, fk::person,
	        "Safari cannot reach Ravlo until it is on: " + safari_settings},
	    {pc::nothing_registered, "nothing-registered", "no system-wide registration at all", std::nullopt,
	        fk::sudo, "Register the host for all users"},
	    {pc::no_browser, "no-browser", "no profile folder of any supported browser", std::nullopt, fk::person,
	        "Start your browser once, so that it creates its profile folder"},
	    {pc::home_unset, "home-unset", "HOME is unset, empty or relative", std::nullopt, fk::person,
	        "Set HOME to the absolute path of your home folder, then run the doctor again"},
	    {pc::home_not_a_folder, "home-not-a-folder", "HOME names something that is not a folder (/dev/null, a file)",
	        std::nullopt, fk::person, "Set HOME to your home folder, then run the doctor again"},
	    {pc::home_path_too_long, "home-path-too-long",
	        "HOME, or a path below it that a browser reads, is longer than the system's limit for a path",
	        std::nullopt, fk::person,
	        "Use a home folder whose path is shorter: no program, the browsers included, opens a path that long"},
	};
}

} // namespace

// Hands out the one table by reference, in the enum's order, for callers that walk all the
// problems as well as for entry(). The table is const and lives until the program's static objects
// are destroyed, so callers may keep the reference, or pointers to its rows, without copying, but
// must not use them from destructors that run later than that.
const std::vector<catalogue_entry> &
problem_catalogue()
{
	// Built on the first call and not at program start, so the strings above are ready as long as
	// that call comes after this file's globals are initialised. The language guarantees that the
	// initialiser runs once even when several threads arrive together; later calls only return the
	// finished table. Should building it throw, for want of memory for instance, the next call
	// tries again.
	static const std::vector<catalogue_entry> table = rows();
	return table;
}

// Finds a code's row by indexing instead of searching, then checks that the row found really
// carries that code. It has no "not found" result: callers always get a valid row, or the process
// ends. Leaving out a row in the middle shifts all the later ones up by one, so looking up the
// missing code or one after it aborts, while the codes before it still work. Only the code asked
// for is checked, so a misplaced row shows up when somebody looks it up, not when the table is
// built.
const catalogue_entry &
entry(problem_code c)
{
	const auto &table = problem_catalogue();
	// The conversion to an unsigned type lets one comparison cover both ends: a negative value
	// would turn into a huge index and fail the size test like one past the end. That test has to
	// come first, because the vector's [] does no bounds check of its own.
	auto i = static_cast<std::size_t>(c);
	/* The table is in the enum's order; a row out of place is this program's fault. */
	if (i >= table.size() || table[i].code != c)
		std::abort();
	// Refers into the static table, which never grows or moves, so the row stays valid after the
	// call returns.
	return table[i];
}

// Turns a kind of fix into a fixed lower-case word. The pointer is to a string literal: it is
// never null, stays valid for the whole run and must not be freed.
const char *
fix_kind_name(fix_kind k)
{
	// There is no default case, so that a compiler which warns about unhandled enumerators can
	// point here when fix_kind gains one.
	switch (k) {
	case fix_kind::command: return "command";
	// In the table this marks work on what the user alone cannot change: registration for all
	// users, the modes of system-wide files, or files that belong to somebody else.
	case fix_kind::sudo: return "sudo";
	// Marks rows whose fix is something to do by hand or to ask an administrator for, such as
	// remounting a file system or turning on a Safari extension.
	case fix_kind::person: return "person";
	}
	// Reached only by a value that is none of the enumerators, such as one cast from a number.
	// Running off the end of a function that returns a value is undefined, so a word is needed
	// here; "person" is the one that promises no command to run.
	return "person";
}

} // namespace ravlo_bridge
