/*
 * The faults a new user met with ravlo-bridge, one row each: how the
 * registration was lost or broken, what was said that was not true, and
 * which options misled. Each row is the user's road, run end to end, and
 * is named for what holds now.
 */
#include <gtest/gtest.h>

#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* No process has this id: Linux caps them at 2^22, macOS far lower. */
const std::string dead_pid = "99999999";


// The permission bits of path, with setuid, setgid and sticky (07777) but without the file type.
// stat follows a symbolic link, so the bits are those of its target. A path that cannot be read
// gives 0, so a folder that was never made fails a comparison with 0755 instead of slipping
// through.
mode_t
mode_of(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One row: the promise it is named for and the code that proves it. check takes nothing and builds
// its own home, so a row can run alone or in any order.
struct fault {
	const char *name;
	std::function<void()> check;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of fault.
// Without it a failing row would be printed as raw bytes.
void
PrintTo(const fault &f, std::ostream *out)
{
	*out << f.name;
}

// The lambdas return void because a failing ASSERT_ expands to a bare return. Such a failure ends
// the row, while a failing EXPECT_ lets the rest of it run.
const fault faults[] = {
    {"install keeps a manifest not ours unless --force, which keeps each as a numbered backup", [] {
	     fake_home home({".config/chromium"});
	     /* Each --force keeps what it replaced under a name of its own: .bak, then .bak.1. */
	     const std::string backups[] = {home.chromium_manifest() + ".bak", home.chromium_manifest() + ".bak.1"};
	     // Two files that must both count as foreign: one parses and even carries our name, but
	     // has another description and path; the other does not parse at all.
	     const std::string foreign[] = {R"({"name":"com.ravlo.native_messaging","description":"Another program","path":"/opt/other","type":"stdio","allowed_origins":[]})",
	         "not JSON at all"};
	     // The second pass writes its foreign text over the manifest that the first --force
	     // installed, while the first .bak still lies there. That makes the second --force need
	     // the next number.
	     for (int i = 0; i < 2; i++) {
		     SCOPED_TRACE(foreign[i]);
		     write_text(home.chromium_manifest(), foreign[i]);
		     auto r = home.bridge({"install", "--host", recording_host_path});
		     EXPECT_NE(r.status, 0) << r.out << r.err;
		     EXPECT_EQ(read_file(home.chromium_manifest()), foreign[i]);
		     EXPECT_TRUE(contains(r.out + r.err, "not ours")) << r.out << r.err;
		     auto forced = home.bridge({"install", "--host", recording_host_path, "--force"});
		     EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
		     EXPECT_EQ(read_json(home.chromium_manifest())["path"], recording_host_path);
		     EXPECT_TRUE(contains(forced.out, backups[i])) << forced.out;
	     }
	     // Read only after both passes, so a second --force that wrote over .bak would show here.
	     EXPECT_EQ(read_file(backups[0]), foreign[0]);
	     EXPECT_EQ(read_file(backups[1]), foreign[1]);
     }},
    {"install keeps extension ids added before, and --remove-extension-id drops one", [] {
	     fake_home home({".config/chromium"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path, "--extension-id", dev_id}).status, 0);
	     // This run names no id, so dev_id can be in the new manifest only if it was carried over
	     // from the one already there.
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     const std::string origin = "chrome-extension://" + dev_id + "/";
	     auto origins = read_json(home.chromium_manifest())["allowed_origins"];
	     EXPECT_NE(std::find(origins.begin(), origins.end(), origin), origins.end()) << origins;
	     auto removed = home.bridge({"install", "--host", recording_host_path, "--remove-extension-id", dev_id});
	     EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
	     origins = read_json(home.chromium_manifest())["allowed_origins"];
	     EXPECT_EQ(std::find(origins.begin(), origins.end(), origin), origins.end()) << origins;
     }},
    {"a --host that cannot run never replaces a working registration", [] {
	     fake_home home({".config/chromium", "folder"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     const auto good = read_file(home.chromium_manifest());
	     write_text(home / "plain", "text");
	     // Three ways for a host to be unable to run: no file, a folder, and a file of plain text.
	     // The whole manifest is compared with the good one after each, so even a changed field
	     // besides the path fails.
	     for (const std::string &bad : {home / "missing", home / "folder", home / "plain"}) {
		     SCOPED_TRACE(bad);
		     auto r = home.bridge({"install", "--host", bad});
		     EXPECT_NE(r.status, 0) << r.out << r.err;
		     EXPECT_EQ(read_file(home.chromium_manifest()), good);
	     }
     }},
    {"install --system without the rights fails, and says sudo or --user", [] {
	     fake_home home;
	     temp_dir root;
	     // The host is staged first, while the tree can still be written; the next step takes that
	     // right away.
	     stage_host(home, root.path());
	     // Mode 0555: the tree can be read and entered but nothing can be made in it. Root is not
	     // held by mode bits, hence without_root() for the run below.
	     fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
	                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
	     fs::permissions(home.path(), fs::perms::all);
	     auto r = home.bridge({"install", "--system", "--root", root.path()}, without_root());
	     EXPECT_NE(r.status, 0) << r.out << r.err;
	     EXPECT_TRUE(contains(r.err, "sudo") && contains(r.err, "--user")) << r.err;
	     // Entries can be removed only from a folder that is writable, so the owner's rights come
	     // back before root goes out of scope. The checks above are EXPECT_ so that a failure
	     // still reaches this line.
	     fs::permissions(root.path(), fs::perms::owner_all);
     }},
    {"system folders are made 0755 whatever the caller's umask", [] {
	     fake_home home;
	     temp_dir root;
	     run_options strict;
	     // Under this umask a plain mkdir with 0755 would give 0755 & ~027 = 0750, shutting out
	     // other users. It is set in the child, so the test's own umask stays as it was.
	     strict.in_child = [] { umask(027); };
	     stage_host(home, root.path());
	     auto r = home.bridge({"install", "--system", "--root", root.path()}, strict);
	     ASSERT_EQ(r.status, 0) << r.out << r.err;
	     // The folders on the way are checked as well as the last ones, since one closed parent
	     // hides everything below it.
	     for (const char *folder : {"/etc", "/etc/chromium", "/etc/chromium/native-messaging-hosts",
	              "/usr/lib/mozilla/native-messaging-hosts"}) {
		     SCOPED_TRACE(folder);
		     EXPECT_EQ(mode_of(root.path() + folder), 0755u);
	     }
     }},
    {"install-host clears the temporary copy an interrupted run left", [] {
	     fake_home home({".config/chromium"});
	     const std::string host = home / ".local/lib/ravlo/ravlo-native-messaging";
	     write_text(host + ".tmp." + dead_pid, "half a binary");
	     auto r = home.bridge({"install-host"});
	     ASSERT_EQ(r.status, 0) << r.out << r.err;
	     // The whole listing is compared, so neither the old leftover nor a temporary copy of this
	     // run's own may remain.
	     EXPECT_EQ(list_dir(home / ".local/lib/ravlo"), std::vector<std::string>{"ravlo-native-messaging"});
     }},
    {"Firefox with only ~/.config/mozilla is registered where it reads", [] {
	     fake_home home({".config/mozilla"});
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     ASSERT_EQ(r.status, 0) << r.out << r.err;
	     EXPECT_EQ(lines_by_browser(r.out)["Firefox"], "written") << r.out;
	     EXPECT_TRUE(file_exists(home.firefox_manifest())) << r.out;
	     // The folder that gives Firefox away is not the one its manifest goes to, and nothing may
	     // be made there.
	     EXPECT_FALSE(file_exists(home / ".config/mozilla/native-messaging-hosts"));
     }},
    {"a browser without a profile folder is said to have none, not to be missing", [] {
	     fake_home home({".mozilla"});
	     // Only Firefox has a folder here. The browsers passed over do not make the install fail.
	     auto r = home.bridge({"install", "--host", recording_host_path});
	     ASSERT_EQ(r.status, 0) << r.out << r.err;
	     EXPECT_EQ(lines_by_browser(r.out)["Chromium"], "skipped (no profile folder yet)") << r.out;
	     EXPECT_FALSE(contains(r.out, "not installed")) << r.out;
     }},
    {"send never calls output that is not a frame a success", [] {
	     fake_home home;
	     // The script drains its input first, so the sender does not meet a closed pipe. A frame
	     // starts with a four-byte length: "hell" read as one in little-endian order is
	     // 1819043176, with a single byte after it.
	     const auto host = write_script(home / "host", "cat >/dev/null; printf 'hello'\n");
	     auto r = home.bridge({"send", R"({"action":"ping"})", "--host", host});
	     EXPECT_NE(r.status, 0) << r.out;
	     EXPECT_TRUE(contains(r.err, "not one whole frame")) << r.err;
	     EXPECT_FALSE(contains(r.out, "success")) << r.out;
     }},
    {"the doctor quotes Firefox's own words to Firefox users", [] {
	     fake_home home({".config/chromium", ".mozilla", "Library/Application Support"});
	     ASSERT_EQ(home.bridge({"install", "--host", recording_host_path}).status, 0);
	     // Both browsers were registered first, so the missing manifest is a fault of Firefox's
	     // section alone.
	     fs::remove(home.firefox_manifest());
	     auto r = home.bridge({"doctor"});
	     EXPECT_EQ(r.status, 1) << r.out;
	     // Cuts off what is printed before Firefox's heading, so another browser's fix cannot
	     // answer for it. Without the heading find gives npos and substr throws, which fails the
	     // row.
	     auto firefox = r.out.substr(r.out.find("\nFirefox "));
	     auto fix = fix_under(firefox, "manifest present");
	     EXPECT_TRUE(contains(fix, "No such native application com.ravlo.native_messaging")) << r.out;
	     EXPECT_FALSE(contains(fix, "Specified native messaging host not found")) << fix;
     }},
    {"the doctor's fix is never the command that just failed", [] {
	     fake_home home({".config/chromium", "Library/Application Support"});
	     // A file with the folder's name keeps the folder from being made, so the same install
	     // would fail however often it was run.
	     write_text(home / ".config/chromium/NativeMessagingHosts", "a file where the folder goes");
	     auto install = home.bridge({"install", "--host", recording_host_path});
	     ASSERT_NE(install.status, 0) << install.out;
	     auto r = home.bridge({"doctor", "--host", recording_host_path});
	     auto fix = fix_under(r.out, "manifest present");
	     EXPECT_TRUE(contains(fix, "move-aside ")) << r.out;
	     // "ravlo-bridge install" is 20 characters, so this refuses a fix that ends in the bare
	     // command. The size is tested first because size() - 20 would wrap round on a shorter
	     // text.
	     EXPECT_FALSE(fix.size() >= 20 && fix.compare(fix.size() - 20, 20, "ravlo-bridge install") == 0) << fix;
     }},
    {"doctor --system --root passes a staged tree and shows a shared manifest once", [] {
	     fake_home home({"Library/Application Support"});
	     temp_dir root;
	     // A fatal failure inside a called function returns from that function only; this wrapper
	     // ends the row as well.
	     ASSERT_NO_FATAL_FAILURE(stage_host(home, root.path()));
	     ASSERT_EQ(home.bridge({"install", "--system", "--root", root.path()}).status, 0);
	     auto r = home.bridge({"doctor", "--system", "--root", root.path()});
	     EXPECT_EQ(r.status, 0) << r.out;
	     const std::string chrome = root.path() + "/etc/opt/chrome/native-messaging-hosts/" + manifest_name;
	     size_t sections = 0;
	     // Counts how often the manifest's full path is printed. Searching again from at + 1 moves
	     // past the match just found, so the loop ends.
	     for (auto at = r.out.find(chrome); at != std::string::npos; at = r.out.find(chrome, at + 1))
		     sections++;
	     EXPECT_EQ(sections, 1u) << r.out;
     }},
    {"the doctor starts a hung host once, not once per browser", [] {
	     fake_home home({".config/chromium", ".config/vivaldi", ".mozilla", "Library/Application Support"});
	     // Each start appends a line, so two starts would leave two. exec puts sleep in the
	     // shell's place, so ending the host's process ends the sleep too and leaves no child
	     // behind.
	     const auto host = write_script(home / "bin/host", "echo started >> \"$HOME/starts\"\nexec sleep 600\n");
	     ASSERT_EQ(home.bridge({"install", "--host", host}).status, 0);
	     auto r = home.bridge({"doctor", "--timeout", "1"});
	     EXPECT_EQ(r.status, 1) << r.out;
	     EXPECT_EQ(read_file(home / "starts"), "started\n") << r.out;
     }},
    {"options that contradict or take anything are refused before anything is written", [] {
	     fake_home home({".config/chromium"});
	     temp_dir root;
	     // Each entry pairs a command line with words its error must hold. args[1] is the option
	     // that names the trace.
	     for (const auto &[args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
	              {{"install", "--user", "--system"}, "--user"},
	              {{"install", "--root", root.path()}, "--root"},
	              {{"install", "--firefox-extension-id", "not an id"}, "add-on id"}}) {
		     SCOPED_TRACE(args[1]);
		     auto r = home.bridge(args);
		     EXPECT_EQ(r.status, 64) << r.out << r.err;
		     EXPECT_TRUE(contains(r.err, says)) << r.err;
	     }
	     // Chromium's folder is there to be registered in, so a manifest would exist had one of
	     // the refused runs gone on to write.
	     EXPECT_FALSE(file_exists(home.chromium_manifest()));
     }},
    {"install --system --root and send run without HOME", [] {
	     fake_home home;
	     temp_dir root;
	     run_options no_home;
	     // HOME is given no value at all, which is not the same as an empty one. Both commands
	     // below share these options and change only args.
	     no_home.env["HOME"] = std::nullopt;
	     stage_host(home, root.path());
	     no_home.args = {"install", "--system", "--root", root.path()};
	     auto system = run_program(bridge_path, no_home);
	     EXPECT_EQ(system.status, 0) << system.out << system.err;
	     no_home.args = {"send", R"({"action":"ping"})", "--host", recording_host_path};
	     auto sent = run_program(bridge_path, no_home);
	     EXPECT_TRUE(contains(sent.out, reply_ping)) << sent.out << sent.err;
     }},
    {"--version prints the tool's version", [] {
	     fake_home home;
	     auto version = home.bridge({"--version"});
	     EXPECT_EQ(version.status, 0);
	     // Compared whole, so the output is this one line and nothing else. RAVLO_VERSION is a
	     // string literal, joined to its neighbours when compiled.
	     EXPECT_EQ(version.out, "ravlo-bridge " RAVLO_VERSION "\n");
     }},
    {"uninstall-host removes the host that install-host put in place", [] {
	     fake_home home({".config/chromium"});
	     ASSERT_EQ(home.bridge({"install-host"}).status, 0);
	     auto removed = home.bridge({"uninstall-host"});
	     EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
	     EXPECT_FALSE(file_exists(home / ".local/lib/ravlo/ravlo-native-messaging"));
     }},
};

class Faults : public testing::TestWithParam<fault> {};

} // namespace

TEST_P(Faults, Holds)
{
	// Nothing may follow this call that relies on the row having passed: a failed ASSERT_ leaves
	// the lambda but not this body.
	GetParam().check();
}

// The rows are named in sentences, which googletest does not take as test names, so
// row_promise_name supplies them.
INSTANTIATE_TEST_SUITE_P(Rows, Faults, testing::ValuesIn(faults), row_promise_name<fault>);
