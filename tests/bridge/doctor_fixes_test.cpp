/*
 * Every fix the doctor prints is a promise. Each row stages one broken
 * state, takes the fix from `doctor --json`, runs its commands as given
 * (no shell), and requires the doctor to pass that section afterwards.
 * Where only a person (or an administrator) can mend it, the row says so
 * and the document must carry no commands.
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

const std::string other_id = "ponmlkjihgfedcbaponmlkjihgfedcba";


/* The failed checks of a section, by id. */
std::vector<std::string>
failed_ids(const json &sec)
{
	std::vector<std::string> ids;
	for (const auto &c : sec["checks"])
		if (c["state"] == "failed")
			ids.push_back(c["id"]);
	return ids;
}

std::string
on_path(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return name;
	for (const char *dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
		if (file_exists(std::string(dir) + "/" + name))
			return std::string(dir) + "/" + name;
	return name;
}

/* Runs one command of a fix as the application would: argv as given, no shell. */
run_result
run_step(const fake_home &home, const std::vector<std::string> &argv, run_options env)
{
	env.args.assign(argv.begin() + 1, argv.end());
	env.env.emplace("HOME", home.path());
	env.env.emplace("XDG_CONFIG_HOME", std::nullopt);
	env.env.emplace("XDG_DATA_HOME", std::nullopt);
	return run_program(on_path(argv[0]), env);
}

enum class mender {
	command,      /* the fix is commands, and they mend it */
	person,       /* only a person can: fix is null */
	not_run,      /* commands that would reach outside the test (the real /etc): checked, not run */
};

struct broken_state {
	const char *name;
	std::function<void(registered_home &, const std::string &root)> stage;
	std::vector<std::string> doctor_args;   /* "ROOT" stands for the row's staging tree */
	std::string section;
	std::string code;
	mender how = mender::command;
	bool needs_root_to_stage = false;       /* another user's files: only root can make them */
	bool plain_user = false;                /* modes bind only without root's rights: run as nobody under root */
	/* What an earlier move put aside, relative to the home, with its bytes: the fix must keep it. */
	std::vector<std::pair<std::string, std::string>> kept = {};
	/* Run as root once the home is its owner's: what a root run left behind in it. */
	std::function<void(registered_home &)> left_by_root = {};
};

const testing::TestResult &
current_result()
{
	return *testing::UnitTest::GetInstance()->current_test_info()->result();
}

int
failure_parts()
{
	return current_result().total_part_count();
}

/* Whether an ASSERT failed since then: staging that failed leaves nothing to check. */
bool
failed_fatally_since(int parts)
{
	for (int i = parts; i < current_result().total_part_count(); i++)
		if (current_result().GetTestPartResult(i).fatally_failed())
			return true;
	return false;
}

void
write_big_manifest(const std::string &path)
{
	std::string text = "{\"name\":\"com.ravlo.native_messaging\",\"pad\":\"";
	text.append(2 << 20, 'x');
	write_text(path, text + "\"}");
}

} // namespace

TEST(DoctorFixes, EveryFixMendsWhatItClaims)
{
	const broken_state rows[] = {
	    {"manifest missing", [](registered_home &h, auto &) { fs::remove(h.chromium_manifest()); }, {}, "chromium",
	        "manifest-missing"},
	    {"a. a folder where the manifest goes",
	        [](registered_home &h, auto &) {
		        fs::remove(h.chromium_manifest());
		        h.mkdir(".config/chromium/NativeMessagingHosts/com.ravlo.native_messaging.json");
	        },
	        {}, "chromium", "manifest-not-a-file"},
	    {"a. a dangling link where the manifest goes",
	        [](registered_home &h, auto &) {
		        fs::remove(h.chromium_manifest());
		        fs::create_symlink(h / "nowhere.json", h.chromium_manifest());
	        },
	        {}, "chromium", "manifest-not-a-file"},
	    {"b. NativeMessagingHosts a dangling link",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        fs::create_symlink(h / "dotfiles/chromium-hosts", h.chromium_folder());
	        },
	        {}, "chromium", "manifest-folder-dangling-link"},
	    {"b. a file where NativeMessagingHosts goes",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        write_text(h.chromium_folder(), "x");
	        },
	        {}, "chromium", "manifest-folder-not-a-folder"},
	    {"c. another program's manifest without the companion's origins",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) {
			        m["description"] = "another program";
			        m["allowed_origins"] = {"chrome-extension://" + other_id + "/"};
		        });
	        },
	        {}, "chromium", "manifest-of-another-program"},
	    {"d. the host a manifest names was deleted",
	        [](registered_home &h, auto &) {
		        write_text(h / "custom/host", read_file(recording_host_path));
		        fs::permissions(h / "custom/host", fs::perms::owner_all);
		        ASSERT_EQ(h.bridge({"install", "--host", h / "custom/host"}).status, 0);
		        fs::remove(h / "custom/host");
	        },
	        {}, "chromium", "host-missing"},
	    {"d. system-wide, under --root, the custom host deleted",
	        [](registered_home &h, const std::string &root) {
		        auto staged = h.bridge({"install-host", "--system", "--root", root, "--from", recording_host_path, "--host",
		            "/opt/custom/ravlo-native-messaging"});
		        ASSERT_EQ(staged.status, 0) << staged.out << staged.err;
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium", "--host",
		                      "/opt/custom/ravlo-native-messaging"}).status, 0);
		        fs::remove(root + "/opt/custom/ravlo-native-messaging");
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium", "host-missing"},
	    {"d. the host path is a folder",
	        [](registered_home &h, auto &) { h.edit_chromium([&](json &m) { m["path"] = h / "custom"; }), h.mkdir("custom"); },
	        {}, "chromium", "host-not-a-file"},
	    {"f. a Firefox add-on id named now but not allowed", [](registered_home &, auto &) {},
	        {"--firefox-extension-id", "dev@ravlo.com"}, "firefox", "id-not-allowed"},
	    {"g. a relative host path",
	        [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["path"] = "ravlo-native-messaging"; }); },
	        {}, "chromium", "host-path-relative"},
	    {"h. NativeMessagingHosts of mode 555, the manifest gone",
	        [](registered_home &h, auto &) {
		        fs::remove(h.chromium_manifest());
		        fs::permissions(h.chromium_folder(), fs::perms(0555));
	        },
	        {}, "chromium", "manifest-folder-not-writable", mender::command, false, true},
	    {"1. a wildcard origin",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("chrome-extension://*/"); });
	        },
	        {}, "chromium", "allowed-entry-malformed"},
	    {"1. an origin without its slash",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("chrome-extension://" + dev_id); });
	        },
	        {}, "chromium", "allowed-entry-malformed"},
	    {"1. an origin of another scheme",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"].push_back("https://" + dev_id + "/"); });
	        },
	        {}, "chromium", "allowed-entry-malformed"},
	    {"1. a malformed Firefox add-on id",
	        [](registered_home &h, auto &) {
		        auto m = read_json(h.firefox_manifest());
		        m["allowed_extensions"].push_back("not an id");
		        write_text(h.firefox_manifest(), m.dump());
	        },
	        {}, "firefox", "allowed-entry-malformed"},
	    {"1. a manifest too large to be ours", [](registered_home &h, auto &) { write_big_manifest(h.chromium_manifest()); },
	        {}, "chromium", "manifest-too-large"},
	    {"3. a system-wide manifest others cannot read",
	        [](registered_home &h, const std::string &root) {
		        stage_host(h, root);
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium"}).status, 0);
		        fs::permissions(root + "/etc/chromium/native-messaging-hosts/" + manifest_name, fs::perms(0600));
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium", "system-modes"},
	    {"3. a system-wide host folder others cannot enter",
	        [](registered_home &h, const std::string &root) {
		        stage_host(h, root);
		        ASSERT_EQ(h.bridge({"install", "--system", "--root", root, "--browser", "chromium"}).status, 0);
		        fs::permissions(root + "/usr/local/lib/ravlo", fs::perms(0700));
	        },
	        {"--system", "--root", "ROOT", "--browser", "chromium"}, "chromium", "system-modes"},
	    {"3. per user, the folder left to another user by a sudo install",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(::chown(h.chromium_folder().c_str(), 65534, 65534), 0);
		        ASSERT_EQ(::chown(h.chromium_manifest().c_str(), 65534, 65534), 0);
	        },
	        {}, "chromium", "owned-by-another-user", mender::command, true},
	    {"3. per user, the host left to another user by a sudo install-host",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        ASSERT_EQ(::chown((h / ".local/lib/ravlo").c_str(), 65534, 65534), 0);
		        ASSERT_EQ(::chown((h / ".local/lib/ravlo/ravlo-native-messaging").c_str(), 65534, 65534), 0);
	        },
	        {}, "chromium", "owned-by-another-user", mender::command, true},
	    {"4. a policy blocks every host",
	        [](registered_home &h, auto &) {
		        write_text(h / "policy-root/etc/chromium/policies/managed/lockdown.json",
		            R"({"NativeMessagingBlocklist": ["*"]})");
	        },
	        {}, "chromium", "policy-blocked", mender::person},
	    {"4. a policy ignores per-user hosts",
	        [](registered_home &h, auto &) {
		        write_text(h / "policy-root/etc/chromium/policies/managed/hosts.json",
		            R"({"NativeMessagingUserLevelHosts": false})");
	        },
	        {}, "chromium", "policy-user-level-hosts", mender::not_run},
	    {"manifest not JSON", [](registered_home &h, auto &) { write_text(h.chromium_manifest(), "{\"name\":"); }, {},
	        "chromium", "manifest-not-json"},
	    {"manifest a JSON list", [](registered_home &h, auto &) { write_text(h.chromium_manifest(), "[]"); }, {},
	        "chromium", "manifest-not-json"},
	    {"name not the file name",
	        [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["name"] = "com.ravlo.other"; }); }, {},
	        "chromium", "manifest-wrong-name"},
	    {"type not stdio", [](registered_home &h, auto &) { h.edit_chromium([](json &m) { m["type"] = "pipe"; }); }, {},
	        "chromium", "manifest-wrong-type"},
	    {"host not executable",
	        [](registered_home &h, auto &) {
		        write_text(h / "host", read_file(recording_host_path));
		        fs::permissions(h / "host", fs::perms::owner_read | fs::perms::owner_write);
		        h.edit_chromium([&](json &m) { m["path"] = h / "host"; });
	        },
	        {}, "chromium", "host-not-executable"},
	    {"Edge companion id missing",
	        [](registered_home &h, auto &) {
		        h.edit_chromium([](json &m) { m["allowed_origins"] = {std::string("chrome-extension://") + companion_id + "/"}; });
	        },
	        {}, "chromium", "id-not-allowed"},
	    {"development id not registered", [](registered_home &, auto &) {}, {"--extension-id", dev_id}, "chromium",
	        "id-not-allowed"},
	    {"host exits without replying",
	        [](registered_home &h, auto &) {
		        write_script(h / "bin/host", "exit 3\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {}, "chromium", "host-crashes"},
	    {"the installed host itself crashes",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        write_script(h / ".local/lib/ravlo/ravlo-native-messaging", "kill -SEGV $$\n");
	        },
	        {}, "chromium", "host-crashes"},
	    {"host writes stray output",
	        [](registered_home &h, auto &) {
		        write_script(h / "bin/host", "head -c 21 >/dev/null; echo 'debug: starting'\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {}, "chromium", "host-stray-output"},
	    {"host never answers",
	        [](registered_home &h, auto &) {
		        write_script(h / "bin/host", "exec sleep 600\n");
		        h.edit_chromium([&](json &m) { m["path"] = h / "bin/host"; });
	        },
	        {"--timeout", "1"}, "chromium", "host-hangs"},
	    {"half-written copy of the host",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        write_text(h / ".local/lib/ravlo/ravlo-native-messaging.tmp.99999999", "half");
	        },
	        {}, "chromium", "host-leftovers"},
	    {"a file where NativeMessagingHosts goes, beside an earlier copy moved aside",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        write_text(h.chromium_folder(), "x");
		        write_text(h.chromium_folder() + ".old", "an earlier copy");
	        },
	        {}, "chromium", "manifest-folder-not-a-folder", mender::command, false, false,
	        {{".config/chromium/NativeMessagingHosts.old", "an earlier copy"}}},
	    {"the presence folder a file, beside an earlier copy moved aside",
	        [](registered_home &h, auto &) {
		        write_text(h / "Library/Application Support/Ravlo", "x");
		        write_text(h / "Library/Application Support/Ravlo.old", "an earlier copy");
		        write_text(h / "Library/Application Support/Ravlo.old.1", "a second one");
	        },
	        {}, "presence", "presence-folder-not-a-folder", mender::command, false, false,
	        {{"Library/Application Support/Ravlo.old", "an earlier copy"},
	            {"Library/Application Support/Ravlo.old.1", "a second one"}}},
	    {"an unreadable presence record, beside an earlier one moved aside",
	        [](registered_home &h, auto &) {
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json", "{\"extension_id\":5}");
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json.old", "an earlier record");
	        },
	        {}, "companion", "presence-record-unreadable", mender::command, false, false,
	        {{"Library/Application Support/Ravlo/companion-presence.json.old", "an earlier record"}}},
	    {"the presence folder left to root by a root run",
	        [](registered_home &, auto &) {}, {}, "presence", "presence-folder-not-writable", mender::command, true, true,
	        {}, [](registered_home &h) {
		        const std::string folder = h / "Library/Application Support/Ravlo";
		        fs::create_directories(folder);
		        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
		        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
	        }},
	    {"the presence folder's parent left to root, at mode 555",
	        [](registered_home &, auto &) {}, {}, "presence", "presence-parent-not-writable", mender::command, true,
	        true, {}, [](registered_home &h) {
		        const std::string parent = h / "Library/Application Support";
		        fs::remove_all(parent + "/Ravlo");
		        ASSERT_EQ(::chown(parent.c_str(), 0, 0), 0);
		        ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
	        }},
	    {"the host left to root at mode 644 in the user's own folder",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
	        },
	        {}, "chromium", "host-not-executable", mender::command, true, true, {}, [](registered_home &h) {
		        const std::string host = h / ".local/lib/ravlo/ravlo-native-messaging";
		        ASSERT_EQ(::chown(host.c_str(), 0, 0), 0);
		        ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
	        }},
	    {"the host's folder not searchable by its owner",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        fs::permissions(h / ".local/lib/ravlo", fs::perms(0600));
	        },
	        {}, "chromium", "host-folder-unsearchable", mender::command, false, true},
	    {"the host's folder a link to nothing, as dotfile managers leave it",
	        [](registered_home &h, auto &) {
		        ASSERT_EQ(h.bridge({"install-host"}).status, 0);
		        ASSERT_EQ(h.bridge({"install"}).status, 0);
		        fs::remove_all(h / ".local/lib/ravlo");
		        fs::create_symlink(h / "dotfiles/ravlo-lib", h / ".local/lib/ravlo");
	        },
	        {}, "chromium", "host-folder-dangling-link"},
	    {"NativeMessagingHosts a link that loops",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h.chromium_folder());
		        fs::create_symlink(h.chromium_folder(), h.chromium_folder());
	        },
	        {}, "chromium", "manifest-folder-link-loop"},
	    {"presence parent missing", [](registered_home &h, auto &) { fs::remove_all(h / "Library"); }, {}, "presence",
	        "presence-parent-missing"},
	    {"presence folder is a file",
	        [](registered_home &h, auto &) { write_text(h / "Library/Application Support/Ravlo", "x"); }, {},
	        "presence", "presence-folder-not-a-folder"},
	    {"half-written presence record",
	        [](registered_home &h, auto &) {
		        write_text(h / "Library/Application Support/Ravlo/companion-presence.json.tmp.99999999", "{");
	        },
	        {}, "companion", "presence-leftovers"},
	    {"no browser at all",
	        [](registered_home &h, auto &) {
		        fs::remove_all(h / ".config");
		        fs::remove_all(h / ".mozilla");
	        },
	        {}, "browsers", "no-browser", mender::person},
	};
	const bool root = ::geteuid() == 0;
	/* One row: ASSERTs end the row, not the table. */
	auto mend = [&](const broken_state &row) {
		if (row.needs_root_to_stage && !root) {
			std::cout << "[ NOTE ] " << row.name << ": staging another user's files needs root; not run\n";
			return;
		}
		registered_home home;
		temp_dir root_dir;
		int parts = failure_parts();
		row.stage(home, root_dir.path());
		if (failed_fatally_since(parts))
			return;
		run_options env = row.plain_user ? as_home_owner(home) : run_options{};
		if (row.left_by_root) {
			row.left_by_root(home);
			if (failed_fatally_since(parts))
				return;
		}
		env.env.emplace("RAVLO_POLICY_ROOT", home / "policy-root");
		std::vector<std::string> args;
		for (const auto &a : row.doctor_args)
			args.push_back(a == "ROOT" ? root_dir.path() : a);

		int status = -1;
		auto before = doctor_json(home, args, env, &status);
		const json *sec = section_of(before, row.section);
		ASSERT_NE(sec, nullptr) << before.dump(2);
		EXPECT_EQ(status, 1) << before.dump(2);
		EXPECT_FALSE(before["ok"].get<bool>());
		json problem;
		for (const auto &c : (*sec)["checks"])
			if (c["state"] == "failed" && problem.is_null())
				problem = c["problem"];
		ASSERT_TRUE(problem.is_object()) << sec->dump(2);
		EXPECT_EQ(problem["code"], row.code) << sec->dump(2);

		if (row.how == mender::person) {
			EXPECT_TRUE(problem["fix"].is_null()) << problem.dump(2);
			return;
		}
		ASSERT_TRUE(problem["fix"].is_array()) << problem.dump(2);
		if (row.how == mender::not_run) {
			/* It registers for all users: the real system folders, which a test leaves alone. */
			auto first = problem["fix"].back().get<std::vector<std::string>>();
			EXPECT_NE(std::find(first.begin(), first.end(), "--system"), first.end()) << problem.dump(2);
			if (!root) {
				EXPECT_EQ(first.front(), "sudo") << problem.dump(2);
			}
			return;
		}
		const auto fix = problem["fix"].get<std::vector<std::vector<std::string>>>();
		if (!root && std::any_of(fix.begin(), fix.end(), [](const auto &argv) { return argv.front() == "sudo"; })) {
			std::cout << "[ NOTE ] " << row.name << ": the fix needs root (" << problem["fix_shell"] << "); not run\n";
			return;
		}
		for (const auto &argv : fix) {
			/* An administrator's step: what sudo would run, as root. */
			bool admin = argv.front() == "sudo" && root;
			auto ran = admin ? run_step(home, {argv.begin() + 1, argv.end()}, run_options{}) : run_step(home, argv, env);
			ASSERT_EQ(ran.status, 0) << problem["fix_shell"] << "\n" << ran.out << ran.err;
		}
		auto after = doctor_json(home, args, env);
		const json *mended = section_of(after, row.section);
		ASSERT_NE(mended, nullptr) << after.dump(2);
		EXPECT_EQ(failed_ids(*mended), std::vector<std::string>{}) << problem["fix_shell"] << "\n" << mended->dump(2);
		for (const auto &[file, bytes] : row.kept)
			EXPECT_EQ(read_file(home / file), bytes) << file << " lost to " << problem["fix_shell"];
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		mend(row);
	}
}

/* The text report prints what the document holds: the same fix, word for word. */
TEST(DoctorFixes, TheTextReportPrintsTheDocumentsFix)
{
	registered_home home;
	home.edit_chromium([](json &m) { m["path"] = "ravlo-native-messaging"; });
	run_options env;
	auto doc = doctor_json(home, {}, env);
	const json *sec = section_of(doc, "chromium");
	ASSERT_NE(sec, nullptr);
	std::string shell;
	for (const auto &c : (*sec)["checks"])
		if (c["state"] == "failed")
			shell = c["problem"]["fix_shell"];
	ASSERT_FALSE(shell.empty()) << sec->dump(2);
	auto text = home.bridge({"doctor"});
	EXPECT_EQ(text.status, 1);
	EXPECT_NE(fix_under(text.out, "host path is absolute").find(shell), std::string::npos) << text.out;
}

/* The support folder is the application's too: only the host's own half-written records are ours to remove. */
TEST(DoctorFixes, OnlyTheHostsOwnTemporariesAreOfferedForRemoval)
{
	registered_home home;
	const std::string folder = home / "Library/Application Support/Ravlo";
	const std::string theirs[] = {folder + "/Big Movie.mkv.tmp.99999999", folder + "/library.sqlite.tmp.99999999",
	    folder + "/companion-presence-safari.json.tmp.99999999"};
	for (const auto &f : theirs)
		write_text(f, "the application's");
	const std::string ours = folder + "/companion-presence-firefox.json.tmp.99999999";
	write_text(ours, "{");
	run_options env;
	auto doc = doctor_json(home, {}, env);
	auto check = doctor_check(doc, "companion", "presence-leftovers");
	ASSERT_TRUE(check.is_object()) << doc.dump(2);
	EXPECT_EQ(check["problem"]["fix"], json::array({json::array({"rm", ours})})) << check.dump(2);
}
