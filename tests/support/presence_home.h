/*
 * A scratch HOME for presence records, laid out as on a real Mac, and the
 * checks that a record in it is whole.
 */
#ifndef RAVLO_TEST_PRESENCE_HOME_H
#define RAVLO_TEST_PRESENCE_HOME_H

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace ravlo_test {

inline constexpr char generic_presence_name[] = "companion-presence.json";

/* A HOME whose "Library/Application Support" exists. */
struct presence_home {
	temp_dir tmp;
	std::string home = tmp.path();
	std::string support = home + "/Library/Application Support/Ravlo";

	presence_home() { std::filesystem::create_directories(home + "/Library/Application Support"); }

	std::string generic() const { return support + "/" + generic_presence_name; }
	std::string family(const std::string &f) const
	{
		return support + "/companion-presence-" + f + ".json";
	}
};

/* Names in dir that look like leftovers of an interrupted replacement. */
inline std::vector<std::string>
temporary_files(const std::string &dir)
{
	std::vector<std::string> found;
	for (const auto &n : list_dir(dir))
		if (n.find(".tmp.") != std::string::npos)
			found.push_back(n);
	return found;
}

/*
 * What follows the clock reading in a record: everything but the time.
 * Empty when content does not start like a record.
 */
inline std::string
record_after_time(const std::string &content)
{
	const std::string head = R"({"last_seen_unix":)";
	if (content.compare(0, head.size(), head) != 0)
		return "";
	size_t p = head.size();
	while (p < content.size() && content[p] >= '0' && content[p] <= '9')
		p++;
	return p == head.size() ? "" : content.substr(p);
}

/* The record's text after the clock reading, for this id and message. */
inline std::string
record_tail(const std::string &extension_id, const std::string &message)
{
	return R"(,"extension_id":")" + extension_id + R"(","bridge_version":"0.1.10","message":)" +
	       message + "}\n";
}

} // namespace ravlo_test

#endif
