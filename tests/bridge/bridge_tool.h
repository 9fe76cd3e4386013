/*
 * Runs the built ravlo-bridge against a home folder of the test's own, so
 * nothing reaches the real user's browsers.
 */
#ifndef RAVLO_TEST_BRIDGE_TOOL_H
#define RAVLO_TEST_BRIDGE_TOOL_H

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "options.h"

namespace ravlo_test {

/* RAVLO_BRIDGE_UNDER_TEST runs the tests against another build, an older one say. */
inline const std::string bridge_path =
    std::getenv("RAVLO_BRIDGE_UNDER_TEST") ? std::getenv("RAVLO_BRIDGE_UNDER_TEST") : RAVLO_BRIDGE_PATH;
inline const std::string built_host_path = RAVLO_HOST_PATH;
/* The host whose launcher only records: the one to register in tests. */
inline const std::string recording_host_path = RAVLO_RECORDING_HOST_PATH;

inline constexpr char manifest_name[] = "com.ravlo.native_messaging.json";
/* Where macOS keeps each browser's profile, below the home. */
inline const std::string app_support = "Library/Application Support/";
inline constexpr char companion_id[] = "kpbmeghcnjdaflioehmpcgkbdnjaflic";
inline constexpr char companion_edge_id[] = "hgmpbocjkaenfidlmhbgpkcoejnadfil";
/* An unpacked build's id: well-formed, and none of the companion's own. */
inline const std::string dev_id = "abcdefghijklmnopabcdefghijklmnop";
inline constexpr char reply_ping[] = R"({"ok":true,"app":"Ravlo","bridge":")" RAVLO_VERSION R"("})";

/*
 * A file's text in a table of cases, made when its case runs. ctest starts
 * a process for each case, and every process builds and copies every
 * table: megabytes held in a row are paid for by every test.
 */
class case_text {
public:
	case_text(std::string text) : make_([t = std::move(text)] { return t; }) {}
	case_text(const char *text) : case_text(std::string(text)) {}
	explicit case_text(std::function<std::string()> make) : make_(std::move(make)) {}
	std::string operator()() const { return make_(); }

private:
	std::function<std::string()> make_;
};

/* A home folder with the given sub-folders, removed afterwards. */
class fake_home {
public:
	/* name: the home's own folder, inside the temporary one, where the characters of its path matter. */
	explicit fake_home(std::vector<std::string> folders = {}, const std::string &name = {})
	    : path_(name.empty() ? dir_.path() : dir_.path() + "/" + name)
	{
		std::filesystem::create_directories(path_);
		for (const auto &f : folders)
			mkdir(f);
	}
	const std::string &path() const { return path_; }
	std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }
	void mkdir(const std::string &rel) const { std::filesystem::create_directories(*this / rel); }

	std::string chromium_manifest() const { return *this / ".config/chromium/NativeMessagingHosts/" + manifest_name; }
	std::string firefox_manifest() const { return *this / ".mozilla/native-messaging-hosts/" + manifest_name; }

	/*
	 * The folders every command that reads them is given (--layout), unless its
	 * arguments name one: the homes here are staged with Linux's folders,
	 * and a Mac running these tests must look for them there too. Empty:
	 * the platform's own.
	 */
	std::string layout = "linux";

	static bool takes_layout(const std::string &command)
	{
		const auto &table = ravlo_bridge::command_table();
		auto c = std::find_if(table.begin(), table.end(), [&](const auto &k) { return command == k.name; });
		/* An unknown command is refused as it is, with the layout or without. */
		return c == table.end() || std::any_of(c->options.begin(), c->options.end(),
		                               [](const char *o) { return std::string(o) == "--layout"; });
	}

	/* ravlo-bridge with HOME here and no XDG_CONFIG_HOME or XDG_DATA_HOME, unless extra says otherwise. */
	run_result bridge(const std::vector<std::string> &args, run_options extra = {}) const
	{
		return bridge_at(bridge_path, args, std::move(extra));
	}

	/* The same, with the tool run from program: a copy of it kept elsewhere. */
	run_result bridge_at(const std::string &program, const std::vector<std::string> &args, run_options extra = {}) const
	{
		extra.args = args;
		/* Either spelling: a layout given twice is refused. */
		bool has_layout = std::any_of(args.begin(), args.end(),
		    [](const std::string &a) { return a == "--layout" || a.rfind("--layout=", 0) == 0; });
		/* decode and move-aside read no folders, and so take no --layout. */
		if (!layout.empty() && !args.empty() && args[0][0] != '-' && takes_layout(args[0]) && !has_layout)
			extra.args.insert(extra.args.begin() + 1, {"--layout", layout});
		extra.env.emplace("HOME", path());
		extra.env.emplace("XDG_CONFIG_HOME", std::nullopt);
		extra.env.emplace("XDG_DATA_HOME", std::nullopt);
		return run_program(program, extra);
	}

private:
	temp_dir dir_;
	std::string path_;
};

/*
 * Modes bind only without root's rights, and CI runs as root: these runs
 * drop to nobody there, and run as they are otherwise.
 */
inline constexpr uid_t nobody = 65534;

inline run_options
without_root()
{
	run_options o;
	if (geteuid() == 0)
		o.in_child = [] {
			(void)setgroups(0, nullptr);
			(void)setgid(nobody);
			(void)setuid(nobody);
		};
	return o;
}

/* As the plain user whose home this is: under root, the home becomes nobody's. */
inline run_options
as_home_owner(const fake_home &home)
{
	if (geteuid() == 0) {
		for (const auto &e : std::filesystem::recursive_directory_iterator(home.path()))
			(void)lchown(e.path().c_str(), nobody, nobody);
		(void)lchown(home.path().c_str(), nobody, nobody);
	}
	return without_root();
}

/* A staging tree with the recording host in place, as a package build makes it. */
inline void
stage_host(const fake_home &home, const std::string &root)
{
	auto r = home.bridge({"install-host", "--system", "--root", root, "--from", recording_host_path});
	ASSERT_EQ(r.status, 0) << r.out << r.err;
}

inline nlohmann::json
read_json(const std::string &path)
{
	return nlohmann::json::parse(read_file(path));
}

inline void
write_text(const std::string &path, const std::string &text)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
}

/* A shell script standing in for the host; made executable. */
inline std::string
write_script(const std::string &path, const std::string &body)
{
	write_text(path, "#!/bin/sh\n" + body);
	std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
	                                       std::filesystem::perms::group_exec);
	return path;
}

inline bool
contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

/* The check with that id in the section with that key of a doctor --json document; null when none. */
inline nlohmann::json
doctor_check(const nlohmann::json &doc, const std::string &section, const std::string &id)
{
	for (const auto &s : doc.value("sections", nlohmann::json::array()))
		if (s["key"] == section)
			for (const auto &c : s["checks"])
				if (c["id"] == id)
					return c;
	return nlohmann::json();
}

/* doctor --json's document with args after it; an empty object (and a failure) when it is not JSON. */
inline nlohmann::json
doctor_json(const fake_home &home, std::vector<std::string> args, const run_options &env = {}, int *status = nullptr)
{
	args.insert(args.begin(), {"doctor", "--json"});
	auto r = home.bridge(args, env);
	if (status != nullptr)
		*status = r.status;
	auto doc = nlohmann::json::parse(r.out, nullptr, false);
	EXPECT_FALSE(doc.is_discarded()) << r.out << r.err;
	return doc.is_discarded() ? nlohmann::json::object() : doc;
}

/* The section with that key of a doctor --json document, inside doc; nullptr when none. */
inline const nlohmann::json *
section_of(const nlohmann::json &doc, const std::string &key)
{
	if (!doc.contains("sections"))
		return nullptr;
	for (const auto &s : doc["sections"])
		if (s["key"] == key)
			return &s;
	return nullptr;
}

/* "Browser name" -> "what happened" from install's and uninstall's one line per browser. */
inline std::map<std::string, std::string>
lines_by_browser(const std::string &out)
{
	std::map<std::string, std::string> lines;
	std::istringstream in(out);
	std::string line;
	while (std::getline(in, line)) {
		if (line.size() < 23)
			continue;
		auto name = line.substr(0, 22);
		name.erase(name.find_last_not_of(' ') + 1);
		auto rest = line.substr(23);
		auto gap = rest.find("  ");
		lines[name] = gap == std::string::npos ? rest : rest.substr(0, gap);
	}
	return lines;
}

/* The doctor's fix under the first failed check whose label starts with label; empty when none. */
inline std::string
fix_under(const std::string &doctor_out, const std::string &label)
{
	auto at = doctor_out.find("  [FAIL] " + label);
	if (at == std::string::npos)
		return {};
	auto next = doctor_out.find('\n', at) + 1;
	auto line = doctor_out.substr(next, doctor_out.find('\n', next) - next);
	return line.rfind("         fix: ", 0) == 0 ? line.substr(14) : std::string();
}


/*
 * A table row's gtest name: the promise it checks, its words joined by
 * underscores ("a second --host is refused" -> a_second_host_is_refused).
 */
template <typename Row>
std::string
row_promise_name(const testing::TestParamInfo<Row> &info)
{
	std::string name;
	for (char ch : std::string(info.param.name)) {
		if (std::isalnum(static_cast<unsigned char>(ch)) != 0)
			name += ch;
		else if (!name.empty() && name.back() != '_')
			name += '_';
	}
	while (!name.empty() && name.back() == '_')
		name.pop_back();
	return name;
}

/* A home with Chromium and Firefox, registered to the recording host. */
struct registered_home : fake_home {
	explicit registered_home(const std::string &name = {})
	    : fake_home({".config/chromium", ".mozilla", "Library/Application Support"}, name)
	{
		auto r = bridge({"install", "--host", recording_host_path});
		EXPECT_EQ(r.status, 0) << r.out << r.err;
	}
	void edit_chromium(const std::function<void(nlohmann::json &)> &change) const
	{
		auto m = read_json(chromium_manifest());
		change(m);
		write_text(chromium_manifest(), m.dump(2));
	}
	std::string chromium_folder() const { return std::filesystem::path(chromium_manifest()).parent_path().string(); }
};

} // namespace ravlo_test

#endif
