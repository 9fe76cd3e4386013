/*
 * repair pressed many times at once, beside installs, uninstalls and a host
 * recording presence, as a panel's button and a package script may do:
 * whatever stood in the home before and was not ours to replace is still
 * there afterwards, at its own name or at a free name beside it, and one
 * repair afterwards leaves the home healthy.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "bridge_tool.h"

using namespace ravlo_test;
namespace fs = std::filesystem;

namespace {

/* Files of the home, relative to it, with their bytes. */
std::map<std::string, std::string>
files_of(const fake_home &home)
{
	std::map<std::string, std::string> files;
	for (const auto &e : fs::recursive_directory_iterator(home.path()))
		if (e.is_regular_file() && !e.is_symlink())
			files[fs::relative(e.path(), home.path()).string()] = read_file(e.path().string());
	return files;
}

/* Where bytes that stood at name are now: name itself, or a name beside it that starts with it. */
std::string
kept_at(const std::map<std::string, std::string> &after, const std::string &name, const std::string &bytes)
{
	for (const auto &[at, held] : after)
		if (held == bytes && (at == name || at.rfind(name + ".", 0) == 0))
			return at;
	return {};
}

} // namespace

TEST(Parallel, RepairsBesideInstallsUninstallsAndPresenceLoseNothingOfTheUsers)
{
	registered_home h;
	const std::string host = h / ".local/lib/ravlo/ravlo-native-messaging";
	ASSERT_EQ(h.bridge({"install-host"}).status, 0);
	ASSERT_EQ(h.bridge({"install"}).status, 0);
	/* Broken three ways whose fixes move things aside, with the names they would take already held. */
	std::ofstream(host, std::ios::binary | std::ios::app) << "this broken copy";
	fs::permissions(host, fs::perms(0644));
	fs::remove(h.chromium_manifest());
	write_text(h / ".config/google-chrome/NativeMessagingHosts/" + manifest_name,
	    R"({"name":"com.ravlo.native_messaging","description":"another program","path":"/bin/true",)"
	    R"("type":"stdio","allowed_origins":["chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]})");
	write_text(host + ".broken", "an earlier copy");
	write_text(h / "Library/Application Support/Ravlo/companion-presence.json.old", "the user's note");
	write_text(h.chromium_manifest() + ".old", "the user's manifest draft");
	auto before = files_of(h);
	/* Ours to rewrite: what the writers here replace by design. */
	std::map<std::string, std::string> theirs;
	for (const auto &[name, bytes] : before)
		if (name.find("companion-presence") == std::string::npos || name.ends_with(".old"))
			theirs.emplace(name, bytes);

	std::vector<std::vector<std::string>> runs;
	for (int i = 0; i < 10; i++)
		runs.push_back({"repair", i % 2 == 0 ? "--json" : "--timeout=5"});
	for (int i = 0; i < 4; i++)
		runs.push_back({"install"});
	for (int i = 0; i < 2; i++)
		runs.push_back({"uninstall"});
	for (int i = 0; i < 4; i++)
		runs.push_back({"send", R"({"action":"presence","browser_family":"chromium","version":"2.4.1"})", "--host",
		    recording_host_path});
	std::vector<run_result> results(runs.size());
	std::vector<std::thread> threads;
	for (std::size_t i = 0; i < runs.size(); i++)
		threads.emplace_back([&, i] { results[i] = h.bridge(runs[i]); });
	for (auto &t : threads)
		t.join();
	for (std::size_t i = 0; i < runs.size(); i++) {
		/* Each may find work undone by another (1), and install the host moved aside by a repair
		 * in the meantime (66), but none breaks (70) or dies of a signal. */
		int s = results[i].status;
		EXPECT_TRUE(s <= 1 || (runs[i][0] == "install" && s == 66))
		    << runs[i][0] << " exited " << s << ": " << results[i].out << results[i].err;
	}

	auto after = files_of(h);
	for (const auto &[name, bytes] : theirs) {
		/* Our own manifests and host are ours to replace; everything else must have been kept. */
		bool ours = name.ends_with(manifest_name) && bytes.find("another program") == std::string::npos;
		if (ours || name == ".local/lib/ravlo/ravlo-native-messaging")
			continue;
		EXPECT_NE(kept_at(after, name, bytes), "") << name << " was lost";
	}
	EXPECT_NE(kept_at(after, ".local/lib/ravlo/ravlo-native-messaging", before.at(".local/lib/ravlo/ravlo-native-messaging")),
	    "")
	    << "the broken host moved aside was lost";

	/*
	 * An uninstall that lands between a repair's fix and its second look
	 * makes that fix seem not to mend, and repair will not run it again:
	 * then it must say so, and the fix the doctor prints, pasted, mends it.
	 */
	auto last = h.bridge({"repair", "--json"});
	if (last.status != 0) {
		auto doc = nlohmann::json::parse(last.out, nullptr, false);
		ASSERT_TRUE(doc.is_object()) << last.out << last.err;
		for (const auto &s : doc["steps"])
			EXPECT_TRUE(!s["ran"].get<bool>() && contains(s["why"].get<std::string>(), "did not mend it"))
			    << s.dump(2);
		for (const auto &p : doc["problems"]) {
			ASSERT_TRUE(p["fix_shell"].is_string()) << p.dump(2);
			run_options pasted;
			pasted.args = {"-c", p["fix_shell"].get<std::string>()};
			pasted.env.emplace("HOME", h.path());
			pasted.env.emplace("XDG_CONFIG_HOME", std::nullopt);
			pasted.env.emplace("XDG_DATA_HOME", std::nullopt);
			EXPECT_EQ(run_program("/bin/sh", pasted).status, 0) << p.dump(2);
		}
	}
	EXPECT_EQ(h.bridge({"doctor"}).status, 0);
	for (const auto &[name, bytes] : files_of(h))
		EXPECT_EQ(name.find(".tmp."), std::string::npos) << "a temporary left behind: " << name;
}
