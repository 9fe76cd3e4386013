/*
 * The doctor's vocabulary as data: every problem it can report, written
 * once, with what it means, which of the browsers' measured failures it is
 * (browser_words.cpp holds their words), the sentence of advice, and who
 * can mend it; and every check's id. The doctor names entries, never
 * spells a code, so the JSON schema's list of codes, the README's table and
 * the program can be compared by a test.
 */
#ifndef RAVLO_BRIDGE_PROBLEM_CATALOGUE_H
#define RAVLO_BRIDGE_PROBLEM_CATALOGUE_H

#include <optional>
#include <string>
#include <vector>

#include "browser_words.h"

namespace ravlo_bridge {

/* Who can mend a problem. */
enum class fix_kind {
	command,   /* commands the user runs; sudo only where the files are not theirs */
	sudo,      /* commands that need an administrator's rights (none as root) */
	person,    /* no command mends it: fix is null, the advice says what to do */
};

enum class problem_code {
	manifest_missing,
	manifest_not_a_file,
	manifest_folder_not_a_folder,
	manifest_folder_dangling_link,
	manifest_folder_link_loop,
	manifest_folder_not_writable,
	manifest_unreadable,
	manifest_too_large,
	manifest_not_json,
	manifest_description_missing,
	manifest_unknown_key,
	manifest_of_another_program,
	manifest_wrong_name,
	manifest_wrong_type,
	manifest_names_another_host,
	host_path_relative,
	host_missing,
	host_not_a_file,
	host_folder_unsearchable,
	host_folder_not_a_folder,
	host_folder_dangling_link,
	host_link_loop,
	host_not_executable,
	host_on_noexec_mount,
	host_transient,
	host_outside_application,
	application_transient,
	host_leftovers,
	allowed_entry_malformed,
	id_not_allowed,
	policy_unreadable,
	policy_blocked,
	policy_user_level_hosts,
	policy_too_large,
	firefox_policy_blocks_native_messaging,
	system_modes,
	owned_by_another_user,
	host_not_run_as_owner,
	host_start_failed,
	host_stray_output,
	host_hangs,
	host_wrong_reply,
	host_crashes,
	host_reply_not_json,
	host_reply_cut_short,
	host_reply_empty,
	host_script_without_interpreter,
	presence_parent_missing,
	presence_parent_not_a_folder,
	presence_parent_not_writable,
	presence_folder_not_writable,
	presence_folder_not_a_folder,
	presence_record_unreadable,
	presence_leftovers,
	pluginkit_failed,
	safari_not_registered,
	safari_other_copy,
	safari_off,
	nothing_registered,
	no_browser,
	home_unset,
	home_not_a_folder,
	home_path_too_long,
};

struct catalogue_entry {
	problem_code code;
	const char *name;                 /* stable, as the JSON carries it: "host-missing" */
	const char *meaning;              /* the one situation it names */
	std::optional<failure> words;     /* what the browsers say; none where they show nothing */
	fix_kind kind;
	std::string advice;               /* the generic sentence; the doctor may add specifics */
};

const catalogue_entry &entry(problem_code c);

/* Every entry, in the order of problem_code. */
const std::vector<catalogue_entry> &problem_catalogue();

const char *fix_kind_name(fix_kind k);

/* Check ids: stable within their section, as the JSON carries them. */
namespace check_id {
inline constexpr char application_lasting[] = "application-lasting";
inline constexpr char host_given[] = "host-given";
inline constexpr char host_given_ping_chromium[] = "host-given-ping-chromium";
inline constexpr char host_given_ping_firefox[] = "host-given-ping-firefox";
inline constexpr char manifest_present[] = "manifest-present";
inline constexpr char manifest_valid_json[] = "manifest-valid-json";
inline constexpr char manifest_ours[] = "manifest-ours";
inline constexpr char manifest_name[] = "manifest-name";
inline constexpr char manifest_type[] = "manifest-type";
inline constexpr char manifest_description[] = "manifest-description";
inline constexpr char manifest_keys[] = "manifest-keys";
inline constexpr char host_path_absolute[] = "host-path-absolute";
inline constexpr char host_executable[] = "host-executable";
inline constexpr char host_is_given[] = "host-is-given";
inline constexpr char host_lasting[] = "host-lasting";
inline constexpr char host_in_application[] = "host-in-application";
inline constexpr char host_leftovers[] = "host-leftovers";
inline constexpr char allowed_entries[] = "allowed-entries";
inline constexpr char allowed_ids[] = "allowed-ids";
inline constexpr char policy[] = "policy";
inline constexpr char readable_by_all[] = "readable-by-all";
inline constexpr char owner[] = "owner";
inline constexpr char host_ping[] = "host-ping";
inline constexpr char presence_parent[] = "presence-parent";
inline constexpr char presence_folder[] = "presence-folder";
inline constexpr char presence_any[] = "presence-any";
inline constexpr char presence_chromium[] = "presence-chromium";
inline constexpr char presence_edge[] = "presence-edge";
inline constexpr char presence_firefox[] = "presence-firefox";
inline constexpr char presence_leftovers[] = "presence-leftovers";
inline constexpr char safari_pluginkit[] = "safari-pluginkit";
inline constexpr char safari_registered[] = "safari-registered";
inline constexpr char safari_copy[] = "safari-copy";
inline constexpr char safari_enabled[] = "safari-enabled";
inline constexpr char browsers_found[] = "browsers-found";
inline constexpr char home_set[] = "home-set";
} // namespace check_id

} // namespace ravlo_bridge

#endif
