/*
 * A fix acts only below the user's home and in the folders our own
 * registration makes. Each broken state of the shared table is staged and
 * every step of every fix in the doctor's document is read for what it
 * would change. The commands that once printed a fix for a system folder
 * (a host in /usr/bin, a user-data-dir of /, a device for the host, a
 * HOME that is a device) must leave a person's advice instead, and repair
 * must touch nothing there. So must a host on a noexec mount, and a home
 * whose paths no call can open.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge_tool.h"
#include "broken_states.h"

using namespace ravlo_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

/* Whether p is folder or lies below it; strictly: below it only. */
bool
within(const fs::path &p, const fs::path &folder, bool strictly)
{
	auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
	if (rel.empty() || *rel.begin() == "..")
		return false;
	return !(strictly && rel == ".");
}

/* Ours besides the home: a row's staging tree, the host's folder for all users, the manifest folders. */
bool
in_our_folders(const fs::path &p, const std::string &root)
{
	if (!root.empty() && within(p, root, false))
		return true;
	for (const char *f : {"/usr/local/lib/ravlo", "/Library/Application Support/Ravlo/bridge"})
		if (within(p, f, false))
			return true;
	for (const auto &part : p)
		if (part == "NativeMessagingHosts" || part == "native-messaging-hosts")
			return true;
	return false;
}

/* The value after option in words; empty when none. */
std::string
option_value(const std::vector<std::string> &words, const std::string &option)
{
	auto at = std::find(words.begin(), words.end(), option);
	return at != words.end() && at + 1 != words.end() ? *(at + 1) : std::string();
}

/*
 * Why one step of a fix reaches outside home and our folders, read as
 * the program it runs would act; empty when it stays inside.
 */
std::string
outside(const std::vector<std::string> &argv, const std::string &home, const std::string &root)
{
	std::size_t i = 0;
	if (i < argv.size() && argv[i] == "sudo")
		i++;
	if (i < argv.size() && argv[i] == "env")
		for (i++; i < argv.size() && argv[i].find('=') != std::string::npos; i++)
			;
	if (i >= argv.size())
		return "a step runs nothing";
	const auto program = fs::path(argv[i]).filename();
	const bool tool = program == fs::path(bridge_path).filename();
	std::vector<std::string> words(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
	const bool tree = std::find(words.begin(), words.end(), "-R") != words.end();
	words.erase(std::remove_if(words.begin(), words.end(), [](const std::string &w) { return w == "-R" || w == "-f"; }),
	    words.end());
	std::vector<std::string> paths;
	bool home_itself = false;   /* a chmod or a chown of the home alone is the user's own */
	if (program == "mkdir") {
		return {};
	} else if (program == "chmod" || program == "chown") {
		paths.assign(words.begin() + (words.empty() ? 0 : 1), words.end());
		home_itself = !tree;
	} else if (program == "mv" || program == "rm") {
		paths = words;
	} else if (tool && !words.empty() && (words[0] == "move-aside" || words[0] == "remove-leftovers")) {
		paths.assign(words.begin() + 1, words.end());
	} else if (tool && !words.empty() && words[0] == "install-host") {
		auto host = option_value(words, "--host");
		auto staged = option_value(words, "--root");
		if (!host.empty())
			paths.push_back(staged.empty() ? host : staged + host);
	} else if (tool && !words.empty() && words[0] == "install") {
		if (auto dir = option_value(words, "--user-data-dir"); !dir.empty())
			paths.push_back(dir + "/NativeMessagingHosts");
	} else {
		return "a step runs " + program.string() + ", which no fix runs";
	}
	for (const auto &p : paths) {
		if (!fs::path(p).is_absolute())
			return p + " is not named in full";
		if (!within(p, home, !home_itself) && !in_our_folders(p, root))
			return (tree ? "a chown -R of " : program.string() + " of ") + p;
	}
	return {};
}

/* Every step of every fix in a doctor's document that reaches outside, with its problem. */
std::vector<std::string>
steps_outside(const json &doc, const std::string &home, const std::string &root)
{
	std::vector<std::string> found;
	for (const auto &sec : doc.value("sections", json::array()))
		for (const auto &c : sec["checks"]) {
			if (!c["problem"].is_object() || !c["problem"]["fix"].is_array())
				continue;
			for (const auto &argv : c["problem"]["fix"])
				if (auto why = outside(argv.get<std::vector<std::string>>(), home, root); !why.empty())
					found.push_back(c["problem"]["code"].get<std::string>() + ": " + why + " in " +
					                c["problem"]["fix_shell"].get<std::string>());
		}
	return found;
}

class EveryBrokenState : public testing::TestWithParam<broken_state> {};

} // namespace

/* The planner's rule, stated over every broken state of the shared table. */
TEST_P(EveryBrokenState, NoFixActsOutsideTheHomeAndOurFolders)
{
	const auto &row = GetParam();
	if (row.needs_root_to_stage && ::geteuid() != 0)
		GTEST_SKIP() << "another user's files need root to stage";
	registered_home home(row.home_name);
	temp_dir root;
	row.stage(home, root.path());
	if (HasFatalFailure())
		return;
	run_options env = row.plain_user || row.root_in_users_home ? as_home_owner(home) : run_options{};
	/* Root judges such a home as its owner would: the same fixes, which the rule must hold for too. */
	if (row.root_in_users_home)
		env = run_options{};
	if (row.left_by_root) {
		row.left_by_root(home);
		if (HasFatalFailure())
			return;
	}
	env.env.emplace("RAVLO_POLICY_ROOT", home / "policy-root");
	for (const auto &[name, value] : row.env)
		env.env[name] = value.rfind("HOME/", 0) == 0 ? home / value.substr(5) : value;
	std::vector<std::string> args;
	for (const auto &a : row.doctor_args)
		args.push_back(a == "ROOT" ? root.path() : a);
	auto doc = doctor_json(home, args, env);
	EXPECT_EQ(steps_outside(doc, home.path(), root.path()), std::vector<std::string>{}) << doc.dump(2);
	/* A row mended by commands must have shown some, or the rule was judged on nothing. */
	if (row.how == mender::command) {
		auto sec = section_of(doc, row.section);
		ASSERT_NE(sec, nullptr) << doc.dump(2);
		EXPECT_TRUE(std::any_of((*sec)["checks"].begin(), (*sec)["checks"].end(),
		    [](const json &c) { return c["problem"].is_object() && c["problem"]["fix"].is_array(); }))
		    << sec->dump(2);
	}
}

INSTANTIATE_TEST_SUITE_P(BrokenStates, EveryBrokenState, testing::ValuesIn(broken_states()),
    [](const testing::TestParamInfo<broken_state> &row) { return std::string(row.param.name); });

namespace {

/* A command that once printed a fix for a folder of the system's. */
struct system_path_case {
	const char *name;
	std::vector<std::string> args;           /* the doctor's and repair's options */
	std::optional<std::string> home;         /* HOME, where it is not the test's home */
	bool as_owner;                           /* as the home's plain owner; else as root */
	std::string section, check;              /* where the person's advice stands */
	std::string names;                       /* what the advice says of the path */
	std::vector<std::string> never_made;     /* what no step may create there */
	std::string device;                      /* a device that must stay where it is */
};

void
PrintTo(const system_path_case &c, std::ostream *os)
{
	*os << c.name;
}

bool
is_char_device(const std::string &path)
{
	struct stat st {};
	return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

class SystemPath : public testing::TestWithParam<system_path_case> {};

} // namespace

TEST_P(SystemPath, IsLeftToAPersonAndRepairTouchesNothingThere)
{
	const auto &c = GetParam();
	if (c.as_owner && ::geteuid() != 0)
		GTEST_SKIP() << "the home's owner is nobody only under root";
	fake_home home({".config/chromium"});
	run_options env = c.as_owner ? as_home_owner(home) : run_options{};
	if (c.home)
		env.env["HOME"] = *c.home;
	auto doc = doctor_json(home, c.args, env);
	auto check = doctor_check(doc, c.section, c.check);
	ASSERT_TRUE(check.is_object()) << doc.dump(2);
	const auto &problem = check["problem"];
	/* Run as root, a fix left here would act on the machine's own folders: nothing is repaired then. */
	ASSERT_TRUE(problem["fix"].is_null()) << problem.dump(2);
	EXPECT_TRUE(contains(problem["text"], c.names)) << problem.dump(2);
	ASSERT_EQ(steps_outside(doc, home.path(), ""), std::vector<std::string>{}) << doc.dump(2);

	auto args = c.args;
	args.insert(args.begin(), {"repair", "--json"});
	auto r = home.bridge(args, env);
	auto repaired = json::parse(r.out, nullptr, false);
	ASSERT_FALSE(repaired.is_discarded()) << r.out << r.err;
	for (const auto &step : repaired.value("steps", json::array()))
		if (step["code"] == problem["code"]) {
			EXPECT_FALSE(step["ran"].get<bool>()) << step.dump(2);
		}
	for (const auto &p : c.never_made)
		EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " was made by\n" << repaired.dump(2);
	if (!c.device.empty()) {
		EXPECT_TRUE(is_char_device(c.device)) << c.device << " moved by\n" << repaired.dump(2);
	}
}

INSTANTIATE_TEST_SUITE_P(HomeOnly, SystemPath,
    testing::Values(
        system_path_case{"AHostNamedInUsrBinAsRoot", {"--host", "/usr/bin/ravlo-native-messaging"}, std::nullopt,
            false, "host", "host-given", "write /usr/bin/ravlo-native-messaging",
            {"/usr/bin/ravlo-native-messaging"}, ""},
        system_path_case{"AHostNamedInUsrBinAsTheHomesOwner", {"--host", "/usr/bin/ravlo-native-messaging"},
            std::nullopt, true, "host", "host-given", "hand all of /usr/bin to another owner",
            {"/usr/bin/ravlo-native-messaging"}, ""},
        system_path_case{"AUserDataDirOfTheRootFolderAsRoot", {"--user-data-dir", "/"}, std::nullopt, false,
            "user-data-dir", "manifest-present", "write /NativeMessagingHosts", {"/NativeMessagingHosts"}, ""},
        system_path_case{"AUserDataDirOfTheRootFolderAsTheHomesOwner", {"--user-data-dir", "/"}, std::nullopt, true,
            "user-data-dir", "manifest-present", "hand all of / to another owner", {"/NativeMessagingHosts"}, ""},
        system_path_case{"ADeviceNamedAsTheHostAsRoot", {"--host", "/dev/zero"}, std::nullopt, false, "host",
            "host-given", "move or remove /dev/zero", {"/dev/zero.broken"}, "/dev/zero"},
        system_path_case{"ADeviceNamedAsTheHostAsTheHomesOwner", {"--host", "/dev/zero"}, std::nullopt, true, "host",
            "host-given", "hand all of /dev to another owner", {"/dev/zero.broken"}, "/dev/zero"},
        system_path_case{"AHomeThatIsADeviceAsRoot", {}, "/dev/null", false, "home", "home-set",
            "HOME (/dev/null) is not a folder", {"/dev/null.old"}, "/dev/null"},
        system_path_case{"AHomeThatIsADeviceAsAPlainUser", {}, "/dev/null", true, "home", "home-set",
            "HOME (/dev/null) is not a folder", {"/dev/null.old"}, "/dev/null"}),
    [](const testing::TestParamInfo<system_path_case> &c) { return std::string(c.param.name); });

/*
 * A home on a file system mounted noexec, in a mount namespace of the
 * test's own: the host install-host copied there cannot start, whatever
 * its mode. The doctor names the mount for a person; repair neither moves
 * the host aside nor copies it again, however often it runs.
 */
TEST(HomeOnly, AHostOnANoexecMountIsLeftToAPersonNamingTheMount)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root may mount a file system, even in a namespace of its own";
	fake_home home;
	temp_dir out;
	run_options o;
	const std::string h = home.path();
	o.in_child = [h] {
		if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    ::mount("tmpfs", h.c_str(), "tmpfs", MS_NOEXEC, "mode=0755") != 0)
			::_exit(125);
	};
	if (run_program("/bin/true", o).status == 125)
		GTEST_SKIP() << "no private mount namespace here (a chroot or a container without CAP_SYS_ADMIN), so "
		                "no noexec file system can be mounted over the test's home";
	json manifest{{"name", "com.ravlo.native_messaging"}, {"description", "Ravlo browser bridge"},
	    {"path", h + "/.local/lib/ravlo/ravlo-native-messaging"}, {"type", "stdio"},
	    {"allowed_origins", {std::string("chrome-extension://") + companion_id + "/",
	                            std::string("chrome-extension://") + companion_edge_id + "/"}}};
	o.env = {{"HOME", h}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
	    {"BRIDGE", bridge_path}, {"FROM", recording_host_path}, {"OUT", out.path()}, {"MANIFEST", manifest.dump()}};
	o.args = {"-c", R"(set -u
mkdir -p "$HOME/.config/chromium" "$HOME/Library/Application Support" || exit 3
"$BRIDGE" install-host --layout linux --from "$FROM" >/dev/null || exit 4
"$BRIDGE" doctor --json --layout linux >"$OUT/doctor.json"
"$BRIDGE" repair --json --layout linux >"$OUT/repair.json"
"$BRIDGE" repair --json --layout linux >"$OUT/again.json"
ls -A "$HOME/.local/lib/ravlo" >"$OUT/host-folder"
mkdir -p "$HOME/.config/chromium/NativeMessagingHosts" || exit 5
printf '%s' "$MANIFEST" >"$HOME/.config/chromium/NativeMessagingHosts/com.ravlo.native_messaging.json"
"$BRIDGE" doctor --json --layout linux >"$OUT/named.json"
exit 0)"};
	auto r = run_program("/bin/sh", o);
	ASSERT_EQ(r.status, 0) << r.out << r.err;

	const std::string said = h + " is mounted noexec";
	/* No manifest yet: registering would need a host that starts. */
	auto doc = read_json(out.path() + "/doctor.json");
	auto missing = doctor_check(doc, "chromium", "manifest-present");
	ASSERT_TRUE(missing.is_object()) << doc.dump(2);
	EXPECT_EQ(missing["problem"]["code"], "host-on-noexec-mount") << missing.dump(2);
	EXPECT_TRUE(missing["problem"]["fix"].is_null()) << missing.dump(2);
	EXPECT_TRUE(contains(missing["problem"]["text"], said)) << missing.dump(2);
	for (const char *run : {"/repair.json", "/again.json"}) {
		auto repaired = read_json(out.path() + run);
		for (const auto &step : repaired["steps"])
			EXPECT_FALSE(step["ran"].get<bool>()) << run << "\n" << step.dump(2);
	}
	EXPECT_EQ(read_file(out.path() + "/host-folder"), "ravlo-native-messaging\n") << "the host moved aside";

	/* A manifest naming the host there: no chmod is offered, as no mode lets it start. */
	auto named = read_json(out.path() + "/named.json");
	auto host = doctor_check(named, "chromium", "host-executable");
	ASSERT_TRUE(host.is_object()) << named.dump(2);
	EXPECT_EQ(host["problem"]["code"], "host-on-noexec-mount") << host.dump(2);
	EXPECT_TRUE(host["problem"]["fix"].is_null()) << host.dump(2);
	EXPECT_TRUE(contains(host["problem"]["text"], said)) << host.dump(2);
}

namespace {

/* A home whose path is long, with Chromium's folders and a manifest in it. */
struct long_home_case {
	const char *name;
	std::size_t length;   /* of the home's own path */
};

void
PrintTo(const long_home_case &c, std::ostream *os)
{
	*os << c.name;
}

/*
 * Makes path below base, name by name, relative to each folder made (no
 * call takes the whole path once it is too long); its last name pads it to
 * length. Then the manifest's folders and a manifest below it. The whole
 * path, or empty (with a failure) when a name could not be made.
 */
std::string
make_long_home(const std::string &base, std::size_t length)
{
	auto cannot = [](const std::string &what) {
		ADD_FAILURE() << "cannot make " << what << ": " << std::strerror(errno);
		return std::string();
	};
	int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
	std::string path = base;
	auto descend = [&](const std::string &name) {
		if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
			return false;
		int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY);
		::close(at);
		at = next;
		return at >= 0;
	};
	const std::string name(200, 'd');
	while (path.size() + 1 + name.size() + 1 + 20 < length) {
		if (!descend(name))
			return cannot(name);
		path += "/" + name;
	}
	const std::string last(length - path.size() - 1, 'h');
	if (!descend(last))
		return cannot("the home's last name");
	path += "/" + last;
	for (const char *folder : {".config", "chromium", "NativeMessagingHosts"})
		if (!descend(folder))
			return cannot(folder);
	int fd = ::openat(at, manifest_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	const std::string text = R"({"name":"com.ravlo.native_messaging","type":"stdio","path":"/bin/true"})";
	bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	if (fd >= 0)
		::close(fd);
	::close(at);
	EXPECT_TRUE(written) << "cannot write the manifest";
	return path;
}

class LongHome : public testing::TestWithParam<long_home_case> {};

} // namespace

/* Folders that are there are not reported missing: the path is said to be too long. */
TEST_P(LongHome, IsSaidTooLongNotMissing)
{
	const auto &c = GetParam();
	temp_dir base;
	/* A tree this deep is removed by rm, which walks it name by name, whatever the test came to. */
	struct removed_by_rm {
		std::string path;
		~removed_by_rm()
		{
			run_options o;
			o.args = {"-rf", path};
			(void)run_program("/bin/rm", o);
		}
	} cleanup{base.path()};
	auto home = make_long_home(base.path(), c.length);
	ASSERT_EQ(home.size(), c.length);
	run_options o;
	o.env = {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
	for (const auto &command : {"doctor", "repair"}) {
		SCOPED_TRACE(command);
		o.args = {command, "--json", "--layout", "linux"};
		auto r = run_program(bridge_path, o);
		EXPECT_EQ(r.status, 78) << r.out.substr(0, 4000) << r.err.substr(0, 2000);
		auto doc = json::parse(r.out, nullptr, false);
		ASSERT_FALSE(doc.is_discarded()) << r.out.substr(0, 4000);
		auto check = doctor_check(doc, "home", "home-set");
		ASSERT_TRUE(check.is_object()) << doc.dump(2).substr(0, 4000);
		EXPECT_EQ(check["problem"]["code"], "home-path-too-long");
		EXPECT_TRUE(check["problem"]["fix"].is_null());
		EXPECT_TRUE(contains(check["message"], "bytes long")) << check["message"].get<std::string>().substr(0, 300);
	}
}

INSTANTIATE_TEST_SUITE_P(HomeOnly, LongHome,
    testing::Values(long_home_case{"AHomeLongerThanAnyPath", PATH_MAX + 100},
        long_home_case{"AHomeThatFitsWhereItsManifestDoesNot", PATH_MAX - 40}),
    [](const testing::TestParamInfo<long_home_case> &c) { return std::string(c.param.name); });
