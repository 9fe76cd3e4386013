/*
 * What ravlo-bridge promises a demanding user, one row per fault that such
 * a user found: replaced manifests stay recoverable, runs at the same time
 * keep every id, only our host file is touched, shared folders outlive one
 * browser's uninstall, and every failure says what happened and what
 * mends it. Advice is pasted through /bin/sh and must mend what it claims.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* The text after marker up to the end of its line (or a closing parenthesis). */
std::string
after(const std::string &text, const std::string &marker)
{
	// Callers need the marker to be in the text: without it they get an empty string, which some
	// of them assert on and others put behind a command word, so that pasting it fails. The first
	// occurrence counts.
	auto at = text.find(marker);
	if (at == std::string::npos)
		return {};
	auto rest = text.substr(at + marker.size());
	// With neither a closing parenthesis nor a newline left, find_first_of gives npos and the
	// whole rest is returned. A path that itself holds a closing parenthesis would be cut short
	// here.
	return rest.substr(0, rest.find_first_of(")\n"));
}

/* Runs advice as a user pastes it. */
run_result
paste(const fake_home &home, const std::string &command, run_options o = {})
{
	// Whatever args the caller set are replaced, but emplace leaves a HOME already in its env
	// alone. The user to run as, if one is given in o, is kept too, so advice can be tried with
	// the rights of the user who got it.
	o.args = {"-c", command};
	o.env.emplace("HOME", home.path());
	return run_program("/bin/sh", o);
}

std::set<std::string>
origins_of(const std::string &file)
{
	// A set, so that count answers 0 or 1 for an origin; an origin listed twice in the file would
	// not show here.
	return read_json(file)["allowed_origins"].get<std::set<std::string>>();
}

std::string
id_number(int i)
{
	/* 32 letters a to p, a different one for each i below 256. */
	std::string id(32, 'a');
	// The last two letters are i in base 16 with a for 0: 37 is 2 * 16 + 5, so its id ends in
	// "cf". From 256 on the first of them would pass p and the id would no longer be a valid one.
	id[30] = static_cast<char>('a' + i / 16);
	id[31] = static_cast<char>('a' + i % 16);
	return id;
}

// One promise as a test of its own. The body returns void because the ASSERT macros leave a
// function with a plain return; here that ends the lambda, and with it the row.
struct row {
	const char *name;
	std::function<void()> check;
};

// GoogleTest finds this by the argument's type and prints the name for a failing row, where it
// would otherwise dump the bytes of the struct.
void
PrintTo(const row &r, std::ostream *out)
{
	*out << r.name;
}

// Each row builds its own homes and roots, so rows share no files and may run in any order or
// alone. A row added here becomes a test without any other change.
const row promise_rows[] = {
    {"installs at the same time keep every id and leave no lock or temporary file", [] {
	     // The profile folder must be there first: install registers only with browsers whose
	     // folder it finds, and exits 0 having written nothing when there is none.
	     fake_home home({".config/chromium"});
	     std::vector<std::future<run_result>> runs;
	     // launch::async gives each run a thread of its own; the default policy may put a run off
	     // until get(), which would make them follow one another and test nothing. i is captured
	     // by value since the loop goes on changing it.
	     for (int i = 0; i < 50; i++)
		     runs.push_back(std::async(std::launch::async, [&home, i] {
			     return home.bridge({"install", "--host", recording_host_path, "--extension-id", id_number(i)});
		     }));
	     // All runs are waited for before the manifest is read, so a missing id is one that was
	     // lost and not one still to come.
	     for (auto &r : runs) {
		     auto done = r.get();
		     EXPECT_EQ(done.status, 0) << done.out << done.err;
	     }
	     // Two runs that read the same manifest and then both write it would drop one of the two
	     // ids while both exit 0. Only looking for all fifty ids shows that, not the statuses
	     // above.
	     auto origins = origins_of(home.chromium_manifest());
	     for (int i = 0; i < 50; i++)
		     EXPECT_EQ(origins.count("chrome-extension://" + id_number(i) + "/"), 1u) << id_number(i);
	     /* The lock is on the folder: no lock file, no temporary left behind. */
	     const std::string only = manifest_name;
	     auto left = list_dir(home / ".config/chromium/NativeMessagingHosts");
	     // The size is tested first, so left[0] is not touched when the folder is empty.
	     EXPECT_TRUE(left.size() == 1 && left[0] == only) << left.size();
     }},
    {"install-host and uninstall-host touch only a host of ours", [] {
	     fake_home home({"opt"});
	     write_text(home / "notes.txt", "my notes");
	     // Another's file at the host's path is refused with 1 and named in the message, and its
	     // bytes stay as they were; a folder there, further down, is a usage error, 64.
	     auto over = home.bridge({"install-host", "--host", home / "notes.txt"});
	     EXPECT_EQ(over.status, 1) << over.out << over.err;
	     EXPECT_TRUE(contains(over.err, home / "notes.txt")) << over.err;
	     EXPECT_EQ(read_file(home / "notes.txt"), "my notes");
	     auto removed = home.bridge({"uninstall-host", "--host", home / "notes.txt"});
	     EXPECT_EQ(removed.status, 1) << removed.out << removed.err;
	     EXPECT_EQ(read_file(home / "notes.txt"), "my notes");
	     auto folder = home.bridge({"install-host", "--host", home / "opt"});
	     EXPECT_EQ(folder.status, 64);
	     EXPECT_TRUE(contains(folder.err, "is a folder")) << folder.err;
	     /* Its own earlier copy is replaced, and removed. */
	     const std::string host = home / "opt/host";
	     // The first copy is taken from the recording host and the second from the default source,
	     // so finding the built host's bytes afterwards shows that the second run replaced the
	     // first.
	     ASSERT_EQ(home.bridge({"install-host", "--host", host, "--from", recording_host_path}).status, 0);
	     auto again = home.bridge({"install-host", "--host", host});
	     EXPECT_EQ(again.status, 0) << again.err;
	     EXPECT_EQ(read_file(host), read_file(built_host_path));
	     EXPECT_EQ(home.bridge({"uninstall-host", "--host", host}).status, 0);
	     EXPECT_FALSE(file_exists(host));
     }},
    {"uninstalling one channel keeps the manifest the others share", [] {
	     fake_home home;
	     temp_dir root;
	     stage_host(home, root.path());
	     ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	     const std::string chrome = root.path() + "/etc/opt/chrome/native-messaging-hosts/" + manifest_name;
	     // Chrome's channels have one system folder between them. Taking out beta alone must
	     // therefore succeed, leave the file, and say whom it is shared with.
	     auto beta = home.bridge({"uninstall", "--system", "--root", root.path(), "--browser", "chrome-beta"});
	     EXPECT_EQ(beta.status, 0) << beta.out << beta.err;
	     EXPECT_TRUE(file_exists(chrome));
	     EXPECT_TRUE(contains(lines_by_browser(beta.out)["Google Chrome Beta"], "shared with Google Chrome,"))
	         << beta.out;
	     // With all four channels named nobody is left to share the manifest, so it goes. Edge was
	     // not named and has a folder of its own, so its manifest stays.
	     auto all = home.bridge({"uninstall", "--system", "--root", root.path(), "--browser", "chrome",
	         "--browser", "chrome-beta", "--browser", "chrome-dev", "--browser", "chrome-canary"});
	     EXPECT_EQ(all.status, 0) << all.out;
	     EXPECT_FALSE(file_exists(chrome)) << all.out;
	     EXPECT_TRUE(file_exists(root.path() + "/etc/opt/edge/native-messaging-hosts/" + manifest_name));
     }},
    {"an unreadable manifest is called unreadable, and the advice mends it", [] {
	     fake_home home({".config/chromium"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     fs::permissions(home.chromium_manifest(), fs::perms::none);
	     // Root reads a file whatever its mode, so only a run as the home's owner meets the
	     // refusal.
	     auto user = as_home_owner(home);
	     auto r = home.bridge({"install", "--host", recording_host_path}, user);
	     EXPECT_EQ(r.status, 1) << r.out << r.err;
	     EXPECT_TRUE(contains(r.out, "cannot read it: Permission denied")) << r.out;
	     EXPECT_FALSE(contains(r.out, "not JSON")) << r.out;
	     auto gone = home.bridge({"uninstall"}, user);
	     EXPECT_EQ(gone.status, 1) << gone.out;
	     EXPECT_TRUE(contains(gone.out, "cannot read it: Permission denied")) << gone.out;
	     EXPECT_FALSE(contains(gone.out, "--force")) << "uninstall takes no --force: " << gone.out;
	     // The command sits inside a sentence: after() takes what follows "; chmod" on that line,
	     // then the marker's word is put back and everything from " lets you" on is cut off,
	     // leaving just the command.
	     auto fix = after(r.out, "; chmod");
	     ASSERT_FALSE(fix.empty()) << r.out;
	     fix = "chmod" + fix.substr(0, fix.find(" lets you"));
	     // Pasted as the same user who was refused, since advice that needs root to work would not
	     // mend it for them.
	     EXPECT_EQ(paste(home, fix, user).status, 0) << fix;
	     auto mended = home.bridge({"install", "--host", recording_host_path}, user);
	     EXPECT_EQ(mended.status, 0) << fix << "\n" << mended.out << mended.err;
     }},
    {"a commented manifest of ours is ours; one too large is said to be", [] {
	     fake_home home({".config/chromium"});
	     // The extra id is the witness: the later install does not name it, so it survives only if
	     // the commented manifest was read and carried over, not written anew.
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path, "--extension-id", id_number(1)}).status, 0);
	     auto text = read_file(home.chromium_manifest());
	     write_text(home.chromium_manifest(), "// kept by hand\n/* ours */\n" + text);
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(r.status, 0) << r.out << r.err;
	     EXPECT_FALSE(contains(r.out, "--force")) << r.out;
	     EXPECT_EQ(origins_of(home.chromium_manifest()).count("chrome-extension://" + id_number(1) + "/"), 1u);
	     /* Sparse: 300 MB on paper, nothing on disk, and never read whole. */
	     fs::resize_file(home.chromium_manifest(), 300u << 20);
	     // The file is now 314,572,800 bytes against a limit of 4096 KiB, or 4,194,304, so the
	     // refusal must come from its size; the start of the text is still our manifest.
	     auto large = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(large.status, 1);
	     EXPECT_TRUE(contains(large.out, "larger than 4096 KiB")) << large.out;
     }},
    {"install refuses a HOME that is not UTF-8, naming the path", [] {
	     fake_home base;
	     // The byte 0xff occurs nowhere in UTF-8, so no path below this folder can be written as a
	     // JSON string.
	     const std::string home_path = base / "h\xff";
	     fs::create_directories(home_path + "/.config/chromium");
	     // HOME is the folder below base, so the tool is run directly with an environment made
	     // here.
	     run_options o;
	     o.env["HOME"] = home_path;
	     // Putting the host in place only copies a file and so succeeds under such a path; the
	     // manifest has to hold the path as JSON text, and that is where install must stop.
	     o.args = {"install-host", "--layout", "linux"};
	     ASSERT_EQ(run_program(bridge_path, o).status, 0);
	     o.args = {"install", "--layout", "linux"};
	     auto r = run_program(bridge_path, o);
	     EXPECT_EQ(r.status, 65) << r.err;
	     /* Named as the report names it: the byte that is not UTF-8 shown as \xff, never raw. */
	     EXPECT_TRUE(contains(r.err, base / "h\\xff/.local/lib/ravlo/ravlo-native-messaging is not valid UTF-8"))
	         << r.err;
	     // The JSON library's own exception texts begin this way; one in the output would mean
	     // that the path reached the library instead of being checked before.
	     EXPECT_FALSE(contains(r.err, "json.exception")) << r.err;
     }},
    {"nothing registered is said once; nothing changed stays quiet", [] {
	     fake_home home;
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(r.status, 0);
	     // The whole output is compared, so a second mention or a line for each browser would fail
	     // as well.
	     EXPECT_EQ(r.out, "no profile folder of a supported browser was found, so nothing was registered; "
	                      "start the browser once, then run this again\n");
	     home.mkdir(".config/chromium");
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     // The first install wrote the manifest and this one finds it as it should be. Both
	     // streams are joined so that a word on either fails.
	     auto quiet = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(quiet.out + quiet.err, "");
     }},
    {"uninstall --system without rights says sudo, and exits as install does", [] {
	     fake_home home;
	     temp_dir root;
	     stage_host(home, root.path());
	     ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	     // The user that the next runs take on does not own this home and still has to get into
	     // it.
	     fs::permissions(home.path(), fs::perms::all);
	     /* Readable by all, as /etc is; writable by root alone. */
	     fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
	                                      fs::perms::others_read | fs::perms::others_exec);
	     auto user = without_root();
	     auto r = home.bridge({"uninstall", "--system", "--root", root.path()}, user);
	     EXPECT_EQ(r.status, 77) << r.out << r.err;
	     // The line repeats the options of the refused command, so that what the user copies acts
	     // on the same root.
	     EXPECT_TRUE(contains(r.err, "sudo " + std::string(bridge_path) + " uninstall --system --root " + root.path()))
	         << r.err;
	     // A new id gives install something to write; with nothing to change it might never meet
	     // the missing right.
	     auto i = home.bridge({"install", "--system", "--root", root.path(), "--extension-id", id_number(3)}, user);
	     EXPECT_EQ(i.status, 77) << i.out << i.err;
     }},
    {"send reports the host's status beside its own", [] {
	     fake_home home;
	     // The script reads all its input first, so that send can finish writing, then answers
	     // with a four-byte length of 2, low byte first, and the two bytes {}. Thus the reply is
	     // sound and only the exit status is bad.
	     const auto host = write_script(home / "host", "cat >/dev/null; printf '\\002\\000\\000\\000{}'; exit 1\n");
	     auto r = home.bridge({"send", R"({"action":"ping"})", "--host", host});
	     // send has its own status for this, 2, and prints the host's beside it. The newline in
	     // the match below shows that no meaning follows the number, as one does in parentheses
	     // for our own host.
	     EXPECT_EQ(r.status, 2) << r.out << r.err;
	     /* Its meaning comes from our host's table, which says nothing of another program. */
	     EXPECT_TRUE(contains(r.out, "status: 1\n")) << r.out;
     }},
    {"a --user-data-dir that is a file says so", [] {
	     fake_home home;
	     write_text(home / "profile", "a file");
	     // The slash binds tighter than the plus, so the path is put together first and then
	     // joined to the option.
	     auto r = home.bridge({"install", "--host", recording_host_path, "--user-data-dir=" + home / "profile"});
	     EXPECT_EQ(r.status, 1);
	     EXPECT_EQ(lines_by_browser(r.out)["--user-data-dir"], "failed (not a folder)") << r.out;
     }},
    {"--remove-extension-id refuses the companion's ids, and says what it did not do", [] {
	     fake_home home({".config/chromium"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     // The three cases differ in kind: a built-in id and an id both added and removed are
	     // usage errors, 64, while removing an id that no manifest allows succeeds and is only
	     // reported.
	     auto builtin = home.bridge({"install", "--host", recording_host_path, "--remove-extension-id", companion_id});
	     EXPECT_EQ(builtin.status, 64);
	     EXPECT_TRUE(contains(builtin.err, "cannot be removed")) << builtin.err;
	     auto both = home.bridge({"install", "--host", recording_host_path, "--extension-id", id_number(4),
	         "--remove-extension-id", id_number(4)});
	     EXPECT_EQ(both.status, 64);
	     auto absent = home.bridge({"install", "--host", recording_host_path, "--remove-extension-id", id_number(5)});
	     EXPECT_EQ(absent.status, 0);
	     EXPECT_TRUE(contains(absent.out, id_number(5) + " was not allowed by any manifest here")) << absent.out;
     }},
    {"a manifest that is a link stays a link unless --force; added keys stay", [] {
	     fake_home home({".config/chromium", "dotfiles"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     auto mine = read_json(home.chromium_manifest());
	     // A key that install does not write itself; it must outlive a plain install and, further
	     // down, the replacement of the link.
	     mine["x-note"] = "mine";
	     write_text(home.chromium_manifest(), mine.dump(2));
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     EXPECT_EQ(read_json(home.chromium_manifest())["x-note"], "mine");
	     /* The same text behind a link: nothing changes. */
	     fs::rename(home.chromium_manifest(), home / "dotfiles/manifest.json");
	     fs::create_symlink(home / "dotfiles/manifest.json", home.chromium_manifest());
	     auto same = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(same.status, 0);
	     EXPECT_EQ(same.out, "");
	     EXPECT_TRUE(fs::is_symlink(home.chromium_manifest()));
	     /* Different: kept and said, until --force replaces the link, keeping it. */
	     auto differs = home.bridge({"install", "--host", recording_host_path, "--extension-id", id_number(6)});
	     // The new id makes the wanted text differ from what the link leads to. Without --force
	     // nothing is written, neither to the link nor through it, and the message names the
	     // target.
	     EXPECT_EQ(differs.status, 1);
	     EXPECT_TRUE(contains(differs.out, "a link to " + home / "dotfiles/manifest.json")) << differs.out;
	     EXPECT_TRUE(fs::is_symlink(home.chromium_manifest()));
	     auto forced = home.bridge({"install", "--host", recording_host_path, "--extension-id", id_number(6), "--force"});
	     EXPECT_EQ(forced.status, 0) << forced.out;
	     EXPECT_FALSE(fs::is_symlink(home.chromium_manifest()));
	     // The link itself was moved to .bak, not a copy of its text. The file in dotfiles
	     // therefore never gets id 6, while the new regular manifest still takes over the x-note
	     // that was read from there.
	     EXPECT_TRUE(fs::is_symlink(home.chromium_manifest() + ".bak"));
	     EXPECT_FALSE(contains(read_file(home / "dotfiles/manifest.json"), id_number(6)));
	     EXPECT_EQ(read_json(home.chromium_manifest())["x-note"], "mine");
     }},
    {"--force mends a folder or a link to nothing at the manifest's path", [] {
	     for (bool folder : {true, false}) {
		     SCOPED_TRACE(folder ? "folder" : "link to nothing");
		     fake_home home({".config/chromium/NativeMessagingHosts"});
		     // Neither can be read as a manifest, so a plain install has no text to merge with; it
		     // leaves what stands there and offers --force.
		     if (folder)
			     home.mkdir(".config/chromium/NativeMessagingHosts/" + std::string(manifest_name));
		     else
			     fs::create_symlink(home / "gone", home.chromium_manifest());
		     auto kept = home.bridge({"install", "--host", recording_host_path});
		     EXPECT_EQ(kept.status, 1);
		     EXPECT_TRUE(contains(kept.out, "--force moves it aside")) << kept.out;
		     auto forced = home.bridge({"install", "--host", recording_host_path, "--force"});
		     EXPECT_EQ(forced.status, 0) << forced.out;
		     EXPECT_EQ(read_json(home.chromium_manifest())["path"], recording_host_path);
		     EXPECT_TRUE(file_exists(home.chromium_manifest() + ".bak"));
	     }
     }},
    {"a hosts folder that is a link to nothing, or not writable, is named, and the advice mends it", [] {
	     fake_home home({".config/chromium"});
	     fs::create_symlink(home / "dotfiles/hosts", home / ".config/chromium/NativeMessagingHosts");
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(r.status, 1);
	     EXPECT_TRUE(contains(r.out, "the folder " + home / ".config/chromium/NativeMessagingHosts")) << r.out;
	     // The marker is put back in front of what follows it. Were the advice missing, the
	     // command would be a bare mkdir -p, which fails for want of an operand, so the paste
	     // below would catch it.
	     auto fix = "mkdir -p" + after(r.out, "mkdir -p");
	     EXPECT_EQ(paste(home, fix).status, 0) << fix;
	     EXPECT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     // The link was kept and its target made, so the manifest is found in the folder that the
	     // link leads to.
	     EXPECT_TRUE(file_exists(home / "dotfiles/hosts/" + manifest_name));

	     /* Not writable, and not even searchable: the advice must mend both. */
	     for (auto mode : {fs::perms(0555), fs::perms(0600), fs::perms(0000)}) {
		     // 0555 lacks write, 0600 lacks search, so that names inside cannot be reached, and
		     // 0000 lacks everything. Adding write alone would mend only the first, hence the
		     // u+rwx expected below.
		     fake_home locked({".config/chromium/NativeMessagingHosts"});
		     fs::permissions(locked / ".config/chromium/NativeMessagingHosts", mode);
		     // Mode bits do not hold root back, and of other users only the folder's owner may
		     // change them, so both the refused run and the pasted chmod go as the owner.
		     auto user = as_home_owner(locked);
		     auto denied = locked.bridge({"install", "--host", recording_host_path}, user);
		     EXPECT_EQ(denied.status, 77) << denied.out << denied.err;
		     auto chmod = "chmod u+rwx" + after(denied.err, "chmod u+rwx");
		     chmod = chmod.substr(0, chmod.find(" mends"));
		     EXPECT_TRUE(contains(chmod, locked / ".config/chromium/NativeMessagingHosts")) << denied.err;
		     EXPECT_EQ(paste(locked, chmod, user).status, 0) << chmod;
		     EXPECT_EQ(locked.bridge({"install", "--host", recording_host_path}, user).status, 0)
		         << "mode " << std::oct << static_cast<int>(mode);
	     }
     }},
    {"send refuses what no browser sends or accepts", [] {
	     fake_home home;
	     const auto host = write_script(home / "host", "echo started >> \"$HOME/starts\"; cat >/dev/null\n");
	     // The closing brace is missing. The script notes each start in a file, so the absence of
	     // that file shows the message was refused before any host ran.
	     auto malformed = home.bridge({"send", R"({"action":"ping")", "--host", host});
	     EXPECT_EQ(malformed.status, 65);
	     EXPECT_FALSE(file_exists(home / "starts")) << "the host was started";
	     /* A reply of 1 MiB and one byte: "x…x" with its quotes. */
	     const auto big = write_script(home / "big",
	         "cat >/dev/null; printf '\\001\\000\\020\\000\"'; head -c 1048575 /dev/zero | tr '\\000' x; printf '\"'\n");
	     // The octal length is 1 + 16 * 65536 = 1,048,577, and the body matches it: 1,048,575
	     // times x and two quotes. The frame is thus well formed and just its size, one byte over,
	     // is at fault.
	     auto r = home.bridge({"send", R"({"action":"ping"})", "--host", big});
	     EXPECT_EQ(r.status, 65) << r.err;
	     EXPECT_TRUE(contains(r.err, "1 MiB")) << r.err;
     }},
    {"install's own advice keeps the options in use, and works when pasted", [] {
	     fake_home home;
	     temp_dir root;
	     const std::string host = root.path() + "/opt/ravlo/host";
	     // No host has been put at this path, which is 66, a missing input. The advice must both
	     // install the host there and register it, under the same root.
	     auto r = home.bridge({"install", "--system", "--root", root.path(), "--host", host});
	     EXPECT_EQ(r.status, 66) << r.err;
	     auto fix = after(r.err, "register it: ");
	     EXPECT_TRUE(contains(fix, "--system --root " + root.path())) << r.err;
	     auto pasted = paste(home, fix);
	     EXPECT_EQ(pasted.status, 0) << fix << "\n" << pasted.out << pasted.err;
	     // The manifest names the host by the path given, with the root in front of it, because
	     // --host was passed that way.
	     EXPECT_EQ(read_json(root.path() + "/etc/chromium/native-messaging-hosts/" + manifest_name)["path"], host);

	     /* An application bundle without its host: the same, with --app kept. */
	     const std::string app = root.path() + "/x/None.app";
	     auto bundle = home.bridge({"install", "--system", "--root", root.path(), "--app", app});
	     EXPECT_EQ(bundle.status, 66) << bundle.err;
	     auto bundle_fix = after(bundle.err, "register it: ");
	     EXPECT_TRUE(contains(bundle_fix, "--app " + app)) << bundle.err;
	     EXPECT_EQ(paste(home, bundle_fix).status, 0) << bundle_fix;
	     EXPECT_EQ(read_json(root.path() + "/etc/chromium/native-messaging-hosts/" + manifest_name)["path"],
	         app + "/Contents/Helpers/ravlo-native-messaging");
     }},
    {"install removes the temporary an interrupted run left beside a manifest, and keeps one still being written", [] {
	     registered_home home;
	     // The number after .tmp. is the writer's process id. This one is above the highest that
	     // Linux gives out, so no such process lives, while the other is this test's own and lives
	     // throughout. The texts are alike, so only the number can tell them apart.
	     const std::string gone = home.chromium_manifest() + ".tmp.999999999";
	     const std::string live = home.chromium_manifest() + ".tmp." + std::to_string(::getpid());
	     write_text(gone, "{\"name\":");
	     write_text(live, "{\"name\":");
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(r.status, 0) << r.out << r.err;
	     EXPECT_FALSE(file_exists(gone)) << r.out;
	     EXPECT_TRUE(contains(r.out, "removed a stale temporary file " + gone)) << r.out;
	     EXPECT_EQ(read_file(live), "{\"name\":") << "a live writer's file is its own";
     }},
    {"a manifest that is a link to itself is said to loop, not to lead to nothing", [] {
	     registered_home home;
	     fs::remove(home.chromium_manifest());
	     // Following this link fails with too many links rather than with no such file, and both
	     // the doctor and install must keep the two apart: advice to create the target would be of
	     // no use here.
	     fs::create_symlink(home.chromium_manifest(), home.chromium_manifest());
	     auto doc = doctor_json(home, {});
	     auto present = doctor_check(doc, "chromium", "manifest-present");
	     EXPECT_EQ(present["message"], "manifest present: a link that loops stands here") << present.dump(2);
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     EXPECT_EQ(r.status, 1) << r.out << r.err;
	     EXPECT_TRUE(contains(r.out, "a link to " + home.chromium_manifest() + ", a link that loops")) << r.out;
	     EXPECT_FALSE(contains(r.out, "does not exist")) << r.out;
     }},
};

class Promises : public testing::TestWithParam<row> {};

} // namespace

TEST_P(Promises, Hold)
{
	GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(Rows, Promises, testing::ValuesIn(promise_rows), row_promise_name<row>);

namespace {

/*
 * A host is known as ours by two marks in its bytes, wherever they lie in
 * a file of up to 64 MiB: read in pieces, one mark straddling two of them.
 */
struct large_host {
	const char *name;
	// Only the first and the last are placed in the file, so a list of more than two would lose
	// those between.
	std::vector<std::string> marks;
	bool ours;
};

void
PrintTo(const large_host &r, std::ostream *out)
{
	*out << r.name;
}

/* A script that exits 8 at once, padded to 64 MiB, the first mark across the first 64 KiB, the last at the end. */
void
write_large_host(const std::string &path, const std::vector<std::string> &marks)
{
	// The shell runs a script line by line and leaves at exit 8, so it never gets to the padding,
	// which is one long comment line anyway.
	std::string text = "#!/bin/sh\nexit 8\n";
	text.resize((64u << 20), '#');
	if (!marks.empty())
		text.replace((1u << 16) - marks.front().size() / 2, marks.front().size(), marks.front());
	// The last mark ends with the file: 15 bytes from 67,108,849 of 67,108,864. A search that
	// stops early, or drops the last piece, would miss it.
	if (marks.size() > 1)
		text.replace(text.size() - marks.back().size(), marks.back().size(), marks.back());
	write_text(path, text);
	// send has to start this file, so it needs the execute bit.
	fs::permissions(path, fs::perms::owner_all);
}

class LargeHost : public testing::TestWithParam<large_host> {};

} // namespace

TEST_P(LargeHost, IsKnownByItsMarksWhereverTheyLie)
{
	const auto &row = GetParam();
	fake_home home;
	const std::string host = home / "bin/ravlo-native-messaging";
	write_large_host(host, row.marks);
	ASSERT_EQ(fs::file_size(host), 64u << 20);
	/* The meaning of a status is said of our host alone. */
	auto sent = home.bridge({"send", R"({"action":"ping"})", "--host", host});
	// Two truths are compared, so this fails both when our host's status is left unexplained and
	// when another program's is explained. The bare number below is expected in either case and
	// shows that the script ran.
	EXPECT_EQ(contains(sent.out, "status: 8 (a presence file could not be written)"), row.ours) << sent.out << sent.err;
	EXPECT_TRUE(contains(sent.out, "status: 8")) << sent.out << sent.err;
	/* Only our host is removed; another program at its path is left in place. */
	auto removed = home.bridge({"uninstall-host", "--host", host});
	// The two lines go together: ours gives 0 and no file, any other gives 1 and the file still
	// there.
	EXPECT_EQ(removed.status, row.ours ? 0 : 1) << removed.out << removed.err;
	EXPECT_EQ(file_exists(host), !row.ours);
}

// The row with the URL scheme alone shows that one mark is not enough, which matters because a
// host taken for ours is deleted.
INSTANTIATE_TEST_SUITE_P(Rows, LargeHost,
    testing::Values(large_host{"ours: both marks, one across the first piece's end, one at the file's",
                        {"ravlo://browser?", "com.ravlo.Ravlo"}, true},
        large_host{"not ours: the URL scheme alone", {"ravlo://browser?"}, false},
        large_host{"not ours: neither mark", {}, false}),
    row_promise_name<large_host>);
