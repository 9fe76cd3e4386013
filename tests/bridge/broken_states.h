/*
 * Broken states of a registration, each staged from a registered home, for
 * the tests that require the doctor to find them and its fixes (printed,
 * carried in JSON, and run by repair) to mend them. One table, so that
 * every test that stages a broken state stages it the same way.
 */
#ifndef RAVLO_TEST_BROKEN_STATES_H
#define RAVLO_TEST_BROKEN_STATES_H

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"

namespace ravlo_test {

// Each row pairs a function that damages a working registration with what the doctor is then asked
// and where it must complain. A stage function receives a home already registered for Chromium and
// Firefox, plus the path of a staging tree that the system-wide rows use. After staging, the home
// may be handed to its owner, and only then does left_by_root put root's leftovers in it. The rows
// are constant and shared within a process, so the damage itself lives in the home and the staging
// tree. The remaining fields say who runs the tools, with which variables, and which files must
// survive the fix.
enum class mender {
	command,      /* the fix is commands, and they mend it */
	person,       /* only a person can: fix is null */
	not_run,      /* commands that would reach outside the test (the real /etc): checked, not run */
	text_only,    /* JSON cannot carry the fix exactly (a path not UTF-8): null there, printed as text */
};

// An aggregate whose rows are mostly filled by position, so the order of the fields is part of the
// table: a field inserted in the middle would shift the values of the rows below. Add new ones at
// the end with a default. The rows that name their fields depend on the order too, since
// designated initialisers must follow the declaration.
struct broken_state {
	const char *name;   /* what is broken, as a test's name */
	// Staging steps use ASSERT macros, which only return from the function they stand in. A failed
	// step ends the staging but not the test that called it, so a caller has to look for a fatal
	// failure itself before it judges the doctor. Rows that need no staging tree leave the second
	// parameter unnamed.
	std::function<void(registered_home &, const std::string &root)> stage;
	// The table is built once, before a row's staging tree has a path, so a row can carry only the
	// placeholder; it has to be replaced before the arguments reach the tool.
	std::vector<std::string> doctor_args;   /* "ROOT" stands for the row's staging tree */
	// The section's key in the doctor's JSON, the value that section_of and doctor_check compare,
	// not the title a person reads.
	std::string section;                    /* the section that fails, and passes once mended */
	mender how = mender::command;
	// May be combined with plain_user: root then prepares the files, and the tools run as nobody
	// against them. Alone, as in the rows with a sudo install, the tools keep the identity that
	// created the home, and uid 65534 plays the other user.
	bool needs_root_to_stage = false;       /* another user's files: only root can make them */
	bool plain_user = false;                /* modes bind only without root's rights: run as nobody under root */
	/* What an earlier move put aside, relative to the home, with its bytes: the fix must keep it. */
	std::vector<std::pair<std::string, std::string>> kept = {};
	/* Run as root once the home is its owner's: what a root run left behind in it. */
	std::function<void(registered_home &)> left_by_root = {};
	/* The home's own folder name, where the characters of its path matter. */
	std::string home_name = {};
	/* Variables the doctor runs with; "HOME/" at the start of a value stands for the home. */
	std::vector<std::pair<std::string, std::string>> env = {};
	/*
	 * The home is its owner's (nobody), and root runs the doctor and repair
	 * in it, as under sudo -E; the owner pastes and runs the fix, sudo
	 * steps as root. Root must judge as the owner does.
	 */
	bool root_in_users_home = false;
};

/* A row by its name, in gtest's messages. */
inline void
PrintTo(const broken_state &row, std::ostream *os)
{
	*os << row.name;
}

/* A manifest far larger than ours, starting as ours does. */
inline void
stage_big_manifest(const std::string &path)
{
	// The name comes first and the padding is a closed string, so the result is still well-formed
	// JSON: 2 << 20 is 2,097,152 bytes of x between a short head and the closing quote and brace.
	// A complaint about it therefore cannot come from a syntax error.
	std::string text = "{\"name\":\"com.ravlo.native_messaging\",\"pad\":\"";
	text.append(2 << 20, 'x');
	write_text(path, text + "\"}");
}

/*
 * count half-written records of hosts long gone (pids past any pid_max),
 * spread over the host's four records: more names than one command line
 * can hold.
 */
inline void
stage_presence_leftovers(const std::string &folder, int count)
{
	std::filesystem::create_directories(folder);
	// Index i % 4 picks the record and 900000000 + i the pid, so names never repeat: i = 5 gives
	// companion-presence-chromium.json.tmp.900000005. With a count of 100000, each of the four
	// records gets 25000 leftovers.
	const char *records[] = {"companion-presence.json", "companion-presence-chromium.json",
	    "companion-presence-edge.json", "companion-presence-firefox.json"};
	for (int i = 0; i < count; i++) {
		auto name = folder + "/" + records[i % 4] + ".tmp." + std::to_string(900000000 + i);
		// O_EXCL makes a name that already exists an error, so a second call on the same folder
		// fails instead of silently reusing files. The files stay empty. The assertion below
		// leaves only this helper; the row that called it carries on with its next step.
		int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		ASSERT_GE(fd, 0) << name;
		::close(fd);
	}
}

// The table is a function-local static: built on the first call, then handed out by reference, so
// pointers to its rows stay valid while tests run.
inline const std::vector<broken_state> &
broken_states()
{
	namespace fs = std::filesystem;
	using nlohmann::json;
	// Static, so that the lambdas below can name the ids without capturing them, and declared
	// before the rows because one row copies this id into its doctor arguments while the table is
	// built. Both ids have the form of a Chromium extension id, 32 letters from a to p, so a row
	// that uses one fails for its stated reason and not for a malformed id.
	static const std::string unpacked_id = "abcdefghijklmnopabcdefghijklmnop";
	static const std::string another_programs_id = "ponmlkjihgfedcbaponmlkjihgfedcba";
	// Positional rows read: name, stage, doctor arguments, section, mender, needs_root_to_stage,
	// plain_user, kept, left_by_root, home_name, env. So "mender::command, false, true" means that
	// commands mend it, anyone can stage it, and the tools run as nobody under root. Fields left
	// off keep their defaults.
	static const std::vector<broken_state> rows{
	    {"ManifestMissing", [](registered_home &h, auto &) { fs::remove(h.chromium_manifest()); }, {}, "chromium"},
	    {"AFolderWhereTheManifestGoes",
	        [](registered_home &h, auto &) {
		        // The manifest has to go first: a folder cannot be created at a path that a
		        // regular file holds.
		        fs::remove(h.chromium_manifest());
		        h.mkdir(".config/chromium/NativeMessagingHosts/com.ravlo.native_messaging.json");
	        },
	        {}, "chromium"},
	    {"ADanglingLinkWhereTheManifestGoes",
	        [](registered_home &h, auto &) {
		        fs::remove(h.chromium_manifest());
		        // The target is never created, so the name is taken while anything that follows
		        // the link finds nothing. A check that only asks whether the file exists would see
		        // the same as for a missing manifest.
		        fs::create_symlink(h / "nowhere.json", h.chromium_manifest());
	        },
	        {}, "chromium"},
	    {"NativeMessagingHostsADanglingLink",
	        [](registered_home &h, auto &) {
		        // Takes the manifest away together with its folder. The link put in its place
		        // points below a dotfiles folder that does not exist either, so creating the
		        // target takes more than one level.
		        fs::remove_all(h.chromium_folder());
		        fs::create_symlink(h / "dotfiles/chromium-hosts", h.chromium_folder());
	        },
	        {}, "chromium"},
	    {"AFileWhereNativeMessagingHostsGoes",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        // write_text creates only the parent, .config/chromium, which is still there, so
		        // the folder's own name becomes a one-byte file.
		        write_text(h.chromium_folder(), "x");
	        },
	        {}, "chromium"},
	    {"AnotherProgramsManifestWithoutTheCompanionsOrigins",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) {
			        m["description"] = "another program";
			        // Braces around a single string make a JSON list of one entry, so this
			        // replaces the companion's origins instead of adding to them. The name, type
			        // and path stay as install wrote them.
			        m["allowed_origins"] = {"chrome-extension://" + another_programs_id + "/"};
		        });
	        },
	        {}, "chromium"},
	    {"TheHostAManifestNamesWasDeleted",
	        [](registered_home &h, auto &) {
		        write_text(h / "custom/host", read_file(recording_host_path));
		        // write_text gives no execute permission, so it is added before install is pointed
		        // at the copy. The file is deleted only after install has succeeded, which leaves
		        // a manifest that was right when written and now names nothing.
		        fs::permissions(h / "custom/host", fs::perms::owner_all);
		        ASSERT_EQ(h.bridge({"install", "--host", h / "custom/host"}).status, 0);
		        fs::remove(h / "custom/host");
	        },
	        {}, "chromium"},
	    {"SystemWideUnderRootTheCustomHostDeleted",
	        [](registered_home &h, const std::string &root) {
		        // The --host value is the path as seen inside the staging tree, while the file
		        // itself lies at root followed by that path; the removal below needs the prefix
		        // for this reason. fs::remove does not throw for an absent file, so a mismatch
		        // between the two would go unnoticed here.
		        auto staged = h.bridge({"install-host", "--system", "--root", root, "--from", recording_host_path, "--host",
		            "/opt/custom/ravlo-native-messaging"});
		        ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium",
		                      "--host", "/opt/custom/ravlo-native-messaging"}).status, 0);
		        fs::remove(root + "/opt/custom/ravlo-native-messaging");
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium"},
	    {"TheHostPathIsAFolder",
	        [](registered_home &h, auto &) { h.edit_chromium([&](json &m) { m["path"] = h / "custom"; }), h.mkdir("custom"); },
	        {}, "chromium"},
	    {"AFirefoxAddOnIdNamedNowButNotAllowed", [](registered_home &, auto &) {},
	        {"--firefox-extension-id", "dev@ravlo.com"}, "firefox"},
	    {"ARelativeHostPath",
	        [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["path"] = "ravlo-native-messaging"; }); },
	        {}, "chromium"},
	    {"NativeMessagingHostsOfMode555TheManifestGone",
	        [](registered_home &h, auto &) {
		        // The removal comes before the change of mode: in a folder of mode 0555, a user
		        // without root's rights can no longer delete entries. Root is not held by the mode
		        // at all, hence plain_user in this row.
		        fs::remove(h.chromium_manifest());
		        fs::permissions(h.chromium_folder(), fs::perms(0555));
	        },
	        {}, "chromium", mender::command, false, true},
	    {"AWildcardOrigin",
	        [](registered_home &h, auto &) {
		        // Appending keeps the companion's own origins valid, so only the added entry can
		        // make the section fail. The two origin rows further down work the same way, one
		        // lacking just the final slash and the other wrong just in its scheme.
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("chrome-extension://*/"); });
	        },
	        {}, "chromium"},
	    {"OriginsNotAList",
	        [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["allowed_origins"] = "*"; }); }, {},
	        "chromium"},
	    {"AnOriginWithoutItsSlash",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("chrome-extension://" + unpacked_id); });
	        },
	        {}, "chromium"},
	    {"AnOriginOfAnotherScheme",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("https://" + unpacked_id + "/"); });
	        },
	        {}, "chromium"},
	    {"AMalformedFirefoxAddOnId",
	        [](registered_home &h, auto &) {
		        auto m = read_json(h.firefox_manifest());
		        m["allowed_extensions"].push_back("not an id");
		        write_text(h.firefox_manifest(), m.dump());
	        },
	        {}, "firefox"},
	    {"AManifestTooLargeToBeOurs", [](registered_home &h, auto &) { stage_big_manifest(h.chromium_manifest()); },
	        {}, "chromium"},
	    {"ASystemWideManifestOthersCannotRead",
	        [](registered_home &h, const std::string &root) {
		        // The host is staged before install registers it under the same root. The mode set
		        // at the end lets the manifest's owner read it and nobody else, so a doctor run by
		        // the owner has to judge by the mode and not by whether its own read works.
		        stage_host(h, root);
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium"}).status, 0);
		        fs::permissions(root + "/etc/chromium/native-messaging-hosts/" + manifest_name, fs::perms(0600));
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium"},
	    {"ASystemWideHostFolderOthersCannotEnter",
	        [](registered_home &h, const std::string &root) {
		        stage_host(h, root);
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium"}).status, 0);
		        // The host file keeps its own mode; it is the folder above it that other users
		        // cannot pass through. Looking at the file's permissions alone would find nothing
		        // wrong.
		        fs::permissions(root + "/usr/local/lib/ravlo", fs::perms(0700));
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium"},
	    {"PerUserTheFolderLeftToAnotherUserByASudoInstall",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(::chown(h.chromium_folder().c_str(), 65534, 65534), 0);
		        ASSERT_EQ(::chown(h.chromium_manifest().c_str(), 65534, 65534), 0);
	        },
	        {}, "chromium", mender::command, true},
	    {"PerUserTheHostLeftToAnotherUserByASudoInstallHost",
	        [](registered_home &h, auto &) {
		        // The home was registered with an explicit --host. Running install-host and then
		        // install without that option moves the registration to the per-user copy in
		        // .local/lib/ravlo, which is what the next lines damage. Other rows begin with the
		        // same pair for the same reason.
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        ASSERT_EQ(::chown((h / ".local/lib/ravlo").c_str(), 65534, 65534), 0);
		        ASSERT_EQ(::chown((h / ".local/lib/ravlo/ravlo-native-messaging").c_str(), 65534, 65534), 0);
	        },
	        {}, "chromium", mender::command, true},
	    {"APolicyBlocksEveryHost",
	        [](registered_home &h, auto &) {
		        // The policy is written below policy-root inside the home, so the machine's real
		        // /etc stays untouched. The pattern * blocks each host by name, and no
		        // registration can override an administrator's policy, so this row is left to a
		        // person.
		        write_text(h / "policy-root/etc/chromium/policies/managed/lockdown.json",
		            R"({"NativeMessagingBlocklist": ["*"]})");
	        },
	        {}, "chromium", mender::person},
	    {"APolicyIgnoresPerUserHosts",
	        [](registered_home &h, auto &) {
		        // With this policy, manifests in the home are ignored however correct they are.
		        // What remains is a system-wide registration, which writes to the real /etc, hence
		        // not_run.
		        write_text(h / "policy-root/etc/chromium/policies/managed/hosts.json",
		            R"({"NativeMessagingUserLevelHosts": false})");
	        },
	        {}, "chromium", mender::not_run},
	    {"ManifestNotJSON", [](registered_home &h, auto &) { write_text(h.chromium_manifest(), "{\"name\":"); }, {},
	        "chromium"},
	    {"ManifestAJSONList", [](registered_home &h, auto &) { write_text(h.chromium_manifest(), "[]"); }, {},
	        "chromium"},
	    {"NameNotTheFileName",
	        [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["name"] = "com.ravlo.other"; }); }, {},
	        "chromium"},
	    {"TypeNotStdio", [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["type"] = "pipe"; }); }, {},
	        "chromium"},
	    {"HostNotExecutable",
	        [](registered_home &h, auto &) {
		        write_text(h / "host", read_file(recording_host_path));
		        // The bytes are those of a working host; only the execute permission is missing.
		        // The call sets the whole mode, so the umask has no say in it.
		        fs::permissions(h / "host", fs::perms::owner_read | fs::perms::owner_write);
		        h.edit_chromium([&](json &m) { m["path"] = h / "host"; });
	        },
	        {}, "chromium"},
	    {"EdgeCompanionIdMissing",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"] = {std::string("chrome-extension://") + companion_id + "/"}; });
	        },
	        {}, "chromium"},
	    {"DevelopmentIdNotRegistered", [](registered_home &, auto &) {}, {"--extension-id", unpacked_id}, "chromium"},
	    {"HostExitsWithoutReplying",
	        [](registered_home &h, auto &) {
		        write_script(h / "bin/host", "exit 3\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {}, "chromium"},
	    {"TheInstalledHostItselfCrashes",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // The manifest remains correct and still names an executable file. Since $$ is the
		        // shell's own pid, the host dies by a signal, which the doctor sees differently
		        // from the plain exit status 3 of the row above.
		        write_script(h / ".local/lib/ravlo/ravlo-native-messaging", "kill -SEGV $$\n");
	        },
	        {}, "chromium"},
	    {"HostWritesStrayOutput",
	        [](registered_home &h, auto &) {
		        // The script first takes 21 bytes of the request, so that it answers after reading
		        // and does not close the pipe on the sender. A native messaging reply starts with
		        // a four-byte length, so stray text is misread as one: on a little-endian machine
		        // "debu" is 0x75626564, about 1.97 billion bytes.
		        write_script(h / "bin/host", "head -c 21 >/dev/null; echo 'debug: starting'\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {}, "chromium"},
	    {"HostRepliesSomethingElse",
	        [](registered_home &h, auto &) {
		        // Octal 013 is 11, the exact length of {"ok":true}, so both the framing and the
		        // JSON are right. Only the content is wrong: the expected reply also carries app
		        // and bridge.
		        write_script(h / "bin/host", "head -c 21 >/dev/null; printf '\\013\\000\\000\\000{\"ok\":true}'\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {}, "chromium"},
	    {"HostNeverAnswers",
	        [](registered_home &h, auto &) {
		        // exec lets sleep take over the shell's process, so ending the started host ends
		        // the sleep too and leaves no orphan behind. The row passes --timeout 1, so the
		        // doctor gives up long before the 600 seconds.
		        write_script(h / "bin/host", "exec sleep 600\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {"--timeout", "1"}, "chromium"},
	    {"HalfWrittenCopyOfTheHost",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // The installed host and the manifest stay intact; the leftover beside them must
		        // make the section fail by itself. Its suffix is a number above Linux's largest
		        // pid, so no running process can own it.
		        write_text(h / ".local/lib/ravlo/ravlo-native-messaging.tmp.99999999", "half");
	        },
	        {}, "chromium"},
	    {"AFileWhereNativeMessagingHostsGoesBesideAnEarlierCopyMovedAside",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        write_text(h.chromium_folder(), "x");
		        // The obvious name for moving the blocking file aside is already taken. A plain
		        // rename to it would destroy the earlier copy, so the fix must pick another name,
		        // and kept checks the old bytes.
		        write_text(h.chromium_folder() + ".old", "an earlier copy");
	        },
	        {}, "chromium", mender::command, false, false,
	        {{".config/chromium/NativeMessagingHosts.old", "an earlier copy"}}},
	    {"ThePresenceFolderAFileBesideAnEarlierCopyMovedAside",
	        [](registered_home &h, auto &) {
		        write_text(h / "Library/Application Support/Ravlo", "x");
		        write_text(h / "Library/Application Support/Ravlo.old", "an earlier copy");
		        // With both .old and .old.1 in use, trying a single alternative name is not
		        // enough; the move has to go on until it finds a free one.
		        write_text(h / "Library/Application Support/Ravlo.old.1", "a second one");
	        },
	        {}, "presence", mender::command, false, false,
	        {{"Library/Application Support/Ravlo.old", "an earlier copy"},
	            {"Library/Application Support/Ravlo.old.1", "a second one"}}},
	    {"AnUnreadablePresenceRecordBesideAnEarlierOneMovedAside",
	        [](registered_home &h, auto &) {
		        // Valid JSON whose extension_id is a number instead of a string, so parsing
		        // succeeds and the record is still unusable. write_text also creates the Ravlo
		        // folder, which a registered home does not have yet.
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json", "{\"extension_id\":5}");
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json.old", "an earlier record");
	        },
	        {}, "companion", mender::command, false, false,
	        {{"Library/Application Support/Ravlo/companion-presence.json.old", "an earlier record"}}},
	    {"ThePresenceFolderLeftToRootByARootRun",
	        [](registered_home &, auto &) {}, {}, "presence", mender::command, true, true,
	        {}, [](registered_home &h) {
		        const std::string folder = h / "Library/Application Support/Ravlo";
		        fs::create_directories(folder);
		        // This belongs in left_by_root and not in stage: handing the home to its owner
		        // changes the owner of its whole content and would undo it. The explicit mode then
		        // lets the user enter and read the folder but not write to it, whatever the umask
		        // was.
		        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
		        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
	        }},
	    {"ThePresenceFoldersParentLeftToRootAtMode555",
	        [](registered_home &, auto &) {}, {}, "presence", mender::command, true,
	        true, {}, [](registered_home &h) {
		        const std::string parent = h / "Library/Application Support";
		        // With Ravlo gone, the folder has to be created anew, and its parent is neither
		        // owned nor writable by the user.
		        fs::remove_all(parent + "/Ravlo");
		        ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
		        ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
	        }},
	    {"TheHostLeftToRootAtMode644InTheUsersOwnFolder",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
	        },
	        {}, "chromium", mender::command, true, true, {}, [](registered_home &h) {
		        const std::string host = h / ".local/lib/ravlo/ravlo-native-messaging";
		        ASSERT_EQ(::chown(host.c_str(), 0, 0), 0);
		        // The user can neither run the file nor change its mode, since root owns it. The
		        // folder around it is still the user's, though, so the file can be deleted or
		        // replaced without root's help.
		        ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
	        }},
	    {"TheHostsFolderNotSearchableByItsOwner",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // On a folder, 0600 allows its names to be listed but nothing inside to be
		        // reached, because the search permission is missing. Root passes regardless, so
		        // the tools run as nobody.
		        fs::permissions(h / ".local/lib/ravlo", fs::perms(0600));
	        },
	        {}, "chromium", mender::command, false, true},
	    {"TheHostsFolderALinkToNothingAsDotfileManagersLeaveIt",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        fs::remove_all(h / ".local/lib/ravlo");
		        fs::create_symlink(h / "dotfiles/ravlo-lib", h / ".local/lib/ravlo");
	        },
	        {}, "chromium"},
	    {"NativeMessagingHostsALinkThatLoops",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        // The link names itself as its target, so following it ends in a loop error and
		        // not in "no such file". It must be told apart from the dangling links above.
		        fs::create_symlink(h.chromium_folder(), h.chromium_folder());
	        },
	        {}, "chromium"},
	    {"PresenceParentMissing", [](registered_home &h, auto &) { fs::remove_all(h / "Library"); }, {}, "presence"},
	    {"PresenceFolderIsAFile",
	        [](registered_home &h, auto &) { write_text(h / "Library/Application Support/Ravlo", "x"); }, {},
	        "presence"},
	    {"HalfWrittenPresenceRecord",
	        [](registered_home &h, auto &) {
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json.tmp.99999999", "{");
	        },
	        {}, "companion"},
	    {"NoBrowserAtAll",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h / ".config");
		        fs::remove_all(h / ".mozilla");
	        },
	        {}, "browsers", mender::person},
	    {"AFileWhereTheFirefoxFolderShouldBeBesideItsNewerConfigFolder",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h / ".mozilla");
		        // In this row kept names a file that does not exist yet: the fix must move the
		        // user's file to .mozilla.old with its bytes unchanged, not delete it.
		        write_text(h / ".mozilla", "a file of the user's");
		        h.mkdir(".config/mozilla");
	        },
	        {}, "firefox", mender::command, false, false, {{".mozilla.old", "a file of the user's"}}},
	    {"AFileWhereTheLibraryFolderShouldBe",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h / "Library");
		        // The blocking file sits two levels above the presence folder, so the doctor has
		        // to find which part of the path is at fault; moving Ravlo or its parent aside
		        // would not help.
		        write_text(h / "Library", "a file of the user's");
	        },
	        {}, "presence", mender::command, false, false, {{"Library.old", "a file of the user's"}}},
	    {"FoldersMovedByXdgConfigHome", [](registered_home &h, auto &) { h.mkdir("xdg/chromium"); }, {}, "chromium",
	        mender::command, false, false, {}, {}, "", {{"XDG_CONFIG_HOME", "HOME/xdg"}}},
	    {"MacosFoldersOnLinuxGetTheirHostInstalledFirst",
	        [](registered_home &h, auto &) { h.mkdir("Library/Application Support/Google/Chrome"); }, {"--layout", "macos"},
	        "chrome"},
	    {"AHomeItsOwnerCannotWriteWhereTheHostGoes",
	        [](registered_home &h, auto &) {
		        // Removing the manifest makes a new registration necessary. A home of mode 0555
		        // then stops its owner from creating .local at the top, where the host would go,
		        // although .config below it stays writable.
		        fs::remove(h.chromium_manifest());
		        fs::permissions(h.path(), fs::perms(0555));
	        },
	        {}, "chromium", mender::command, false, true},
	    {"AManifestMissingInAHomeWithASpaceAQuoteADollarAndLetters",
	        [](registered_home &h, auto &) { fs::remove(h.chromium_manifest()); }, {}, "chromium", mender::command,
	        false, false, {}, {}, "it's $HOME caf\xc3\xa9 \xe5\xae\xb6"},
	    {"AMissingPresenceFolderInAHomeWithASpaceAQuoteADollarAndLetters",
	        [](registered_home &h, auto &) { fs::remove_all(h / "Library"); }, {}, "presence", mender::command, false,
	        false, {}, {}, "it's $HOME caf\xc3\xa9 \xe5\xae\xb6"},
	    {"AMissingPresenceFolderInAHomeWhosePathIsNotUtf8",
	        [](registered_home &h, auto &) { fs::remove_all(h / "Library"); }, {}, "presence", mender::text_only, false,
	        false, {}, {}, "caf\xe9"},
	    {"AManifestMissingInAHomeWhosePathIsNotUtf8NeedsAPersonAsNoManifestCanNameItsHost",
	        [](registered_home &h, auto &) { fs::remove(h.chromium_manifest()); }, {}, "chromium", mender::person, false,
	        false, {}, {}, "caf\xe9"},
	    {"AHalfWrittenPresenceRecordInAHomeWhosePathIsNotUtf8",
	        [](registered_home &h, auto &) {
		        // The home's name ends in a lone byte 0xE9, which opens a UTF-8 sequence that is
		        // never completed. JSON strings must be UTF-8, so the path in the fix cannot be
		        // carried exactly there and is printed as text only.
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json.tmp.99999999", "{");
	        },
	        {}, "companion", mender::text_only, false, false, {}, {}, "caf\xe9"},
	    {.name = "ThePresenceFoldersParentAt555ItsOwnersAsRootRunsInTheirHome",
	        .stage = [](registered_home &h, auto &) {
		        fs::remove_all(h / "Library/Application Support/Ravlo");
		        // Mode 0555 does not hold root back, so a doctor run by root that merely tried to
		        // write would see no fault, while the owner cannot create the folder.
		        fs::permissions(h / "Library/Application Support", fs::perms(0555));
	        },
	        .doctor_args = {}, .section = "presence", .needs_root_to_stage = true, .root_in_users_home = true},
	    {.name = "TheHostsLibFolderAt600ItsOwnersAsRootRunsInTheirHome",
	        .stage = [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // The mode is set one level above the host's own folder. The owner cannot pass
		        // .local/lib to reach the host, but root can, so root must work out the answer
		        // from the modes and the owner.
		        fs::permissions(h / ".local/lib", fs::perms(0600));
	        },
	        .doctor_args = {}, .section = "chromium", .needs_root_to_stage = true, .root_in_users_home = true},
	    {.name = "TheHostsFolderALinkOfTheUsersToAFolderRootLeft",
	        .stage = [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        h.mkdir("dotfiles");
		        // The real folder moves into dotfiles, which must exist before the rename, and a
		        // link takes its old place. Later chown follows a path to the folder itself, so
		        // the link stays the user's while what it points to becomes root's.
		        fs::rename(h / ".local/lib/ravlo", h / "dotfiles/ravlo-lib");
		        fs::create_symlink(h / "dotfiles/ravlo-lib", h / ".local/lib/ravlo");
	        },
	        .doctor_args = {}, .section = "chromium", .needs_root_to_stage = true, .plain_user = true,
	        .left_by_root = [](registered_home &h) {
		        /* Where install-host writes, through the link: root's, though the link is the user's. */
		        ASSERT_EQ(::chown((h / "dotfiles/ravlo-lib").c_str(), 0, 0), 0);
	        }},
	    {"AHundredThousandHalfWrittenPresenceRecordsBesideTheApplicationsOwnFiles",
	        [](registered_home &h, auto &) {
		        const std::string folder = h / "Library/Application Support/Ravlo";
		        stage_presence_leftovers(folder, 100000);
		        // These two names resemble the leftovers but belong to none of the four records. A
		        // fix that deleted by a loose pattern, such as anything with .tmp. in it or
		        // companion-presence-*, would take them too; kept makes that a failure.
		        write_text(folder + "/library.sqlite.tmp.999999999", "the application's");
		        write_text(folder + "/companion-presence-safari.json.tmp.999999999", "the application's");
	        },
	        {}, "companion", mender::command, false, false,
	        {{"Library/Application Support/Ravlo/library.sqlite.tmp.999999999", "the application's"},
	            {"Library/Application Support/Ravlo/companion-presence-safari.json.tmp.999999999", "the application's"}}},
	    {"AManifestThatIsALinkToItself",
	        [](registered_home &h, auto &) {
		        fs::remove(h.chromium_manifest());
		        fs::create_symlink(h.chromium_manifest(), h.chromium_manifest());
	        },
	        {}, "chromium"},
	    {"AFileWhereAFolderOfTheHostsPathShouldBe",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // Removes the installed host with the folder, then puts a file where a middle part
		        // of its path should be. Reaching the host now fails because a parent is not a
		        // folder, and the file has to survive as .local/lib.old.
		        fs::remove_all(h / ".local/lib");
		        write_text(h / ".local/lib", "a file of the user's");
	        },
	        {}, "chromium", mender::command, false, true, {{".local/lib.old", "a file of the user's"}}},
	    /* Chromium's execvp would run it through /bin/sh; Firefox does not start it at all. */
	    {"AFirefoxHostThatIsAScriptWithoutInterpreter",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        const std::string script = h / "bin/host";
		        // Written with write_text because write_script would add the #!/bin/sh line that
		        // this row must lack. The body passes its arguments on to the recording host, so
		        // the script does work when a shell runs it, and only the way it is started
		        // decides.
		        write_text(script, "exec \"" + recording_host_path + "\" \"$@\"\n");
		        fs::permissions(script, fs::perms::owner_all);
		        auto m = read_json(h.firefox_manifest());
		        m["path"] = script;
		        write_text(h.firefox_manifest(), m.dump(2));
	        },
	        {}, "firefox"},
	    {"AChromiumHostWhoseReplyIsNotJson",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        // The length, octal 005, matches the five bytes of hello, so the frame is complete
		        // and only parsing its content can fail.
		        auto script = write_script(h / "bin/host", "head -c 21 >/dev/null\nprintf '\\005\\000\\000\\000hello'\n");
		        h.edit_chromium([&](nlohmann::json &m) { m["path"] = script; });
	        },
	        {}, "chromium"},
	    /* Both browsers refuse it; install, which reads it as ours, writes it afresh. */
	    {"AManifestWithoutDescription",
	        [](registered_home &h, auto &) { h.edit_chromium([](nlohmann::json &m) { m.erase("description"); }); },
	        {}, "chromium"},
	    {"AManifestWithAnEmptyDescription",
	        [](registered_home &h, auto &) { h.edit_chromium([](nlohmann::json &m) { m["description"] = ""; }); },
	        {}, "chromium"},
	    {"AFirefoxManifestWithoutDescription",
	        [](registered_home &h, auto &) {
		        auto m = read_json(h.firefox_manifest());
		        // The key is removed by hand here because edit_chromium changes only Chromium's
		        // manifest. The rest of the file is kept, so the missing description is the sole
		        // fault.
		        m.erase("description");
		        write_text(h.firefox_manifest(), m.dump(2));
	        },
	        {}, "firefox"},
	    /* Firefox refuses it whole; the fix drops the key and keeps the user's file beside it. */
	    {"AFirefoxManifestWithAKeyFirefoxDoesNotKnow",
	        [](registered_home &h, auto &) {
		        auto m = read_json(h.firefox_manifest());
		        m["note"] = "added by hand";
		        write_text(h.firefox_manifest(), m.dump(2));
	        },
	        {}, "firefox"},
	};
	return rows;
}

/* A row by its name, for tables that judge the same states another way; nullptr when none. */
inline const broken_state *
broken_state_named(const std::string &name)
{
	// The comparison is by content, since name is a C string set against a std::string, and the
	// first match wins. The address returned points into the static table, so it outlives the
	// call.
	for (const auto &row : broken_states())
		if (row.name == name)
			return &row;
	// A renamed row shows up only here, at run time, so callers must check the pointer before
	// using it.
	return nullptr;
}

} // namespace ravlo_test

#endif
