/*
 * A scratch HOME for presence records, laid out as on a real Mac, and the
 * checks that a record in it is whole.
 */
#ifndef RAVLO_TEST_PRESENCE_HOME_H
#define RAVLO_TEST_PRESENCE_HOME_H

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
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
	return R"(,"extension_id":")" + extension_id + R"(","bridge_version":")" RAVLO_VERSION R"(","message":)" +
	       message + "}\n";
}

/* What a reader saw while many hosts replaced the same records. */
struct presence_race {
	std::vector<run_result> results;  /* one per message, in message order */
	std::vector<std::string> bad_reads; /* the first few reads that were no whole record */
	int whole_reads = 0;
};

/*
 * Runs host once per message, at most `parallel` at a time, with HOME in h,
 * while a reader keeps reading `files`. A read counts as whole only when
 * its text after the clock reading is exactly the record of one message,
 * so messages of different lengths expose any torn or mixed record.
 */
inline presence_race
race_presence_writers(const std::string &host, const presence_home &h,
    const std::vector<std::string> &messages, const std::string &extension_id,
    const std::vector<std::string> &files, size_t parallel)
{
	std::set<std::string> tails;
	for (const auto &m : messages)
		tails.insert(record_tail(extension_id, m));

	presence_race race;
	race.results.resize(messages.size());
	std::atomic<bool> done{false};
	std::thread reader([&] {
		while (!done.load())
			for (const auto &f : files) {
				if (!file_exists(f))
					continue;
				std::string s = read_file(f);
				if (tails.count(record_after_time(s)) == 1)
					race.whole_reads++;
				else if (race.bad_reads.size() < 5)
					race.bad_reads.push_back(printable(s.substr(0, 200)));
			}
	});
	std::atomic<size_t> next{0};
	std::vector<std::thread> pool;
	for (size_t t = 0; t < parallel; t++)
		pool.emplace_back([&] {
			for (size_t i; (i = next++) < messages.size();) {
				run_options o;
				o.env["HOME"] = h.home;
				o.chunks = {frame(messages[i])};
				race.results[i] = run_program(host, o);
			}
		});
	for (auto &t : pool)
		t.join();
	done = true;
	reader.join();
	return race;
}

} // namespace ravlo_test

#endif
