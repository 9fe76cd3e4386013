/*
 * The half-written presence records that interrupted hosts leave in the
 * presence folder: NAME.tmp.PID beside each of the host's records, whose
 * process is gone. A host killed in a loop leaves one each time, so a
 * folder may hold a hundred thousand of them: they are counted without
 * being kept, and removed in batches by the tool itself, never named all
 * at once on a command line (which the system would refuse as too long).
 */
#ifndef RAVLO_BRIDGE_LEFTOVERS_H
#define RAVLO_BRIDGE_LEFTOVERS_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ravlo_bridge {

/* The doctor names this many, the first by name; the count says the rest. */
inline constexpr std::size_t leftovers_listed = 20;

/* Past this many entries of the folder the doctor stops looking, and says so. */
inline constexpr std::uintmax_t leftovers_looked_at = 1u << 20;

/* At most this many names are held before they are removed. */
inline constexpr std::size_t leftovers_batch = 4096;

/* Whether name is a record of the host's, half-written by a process that is gone. */
bool is_presence_leftover(std::string_view name);

struct leftover_count {
	std::uintmax_t total = 0;                  /* found among the entries looked at */
	std::vector<std::filesystem::path> first;  /* the first leftovers_listed of them by name, in order */
	bool partly = false;                       /* the folder held more than leftovers_looked_at entries */
};

/* The leftovers in folder, counted in memory that does not grow with them. */
leftover_count count_presence_leftovers(const std::filesystem::path &folder);

/*
 * Why folder is not the presence folder of this HOME, the only one whose
 * leftovers are ours to remove; empty when it is.
 */
std::string not_the_presence_folder(const std::filesystem::path &folder);

struct leftover_removal {
	std::uintmax_t removed = 0;
	std::error_code error;              /* the folder unreadable, or the first removal refused: either ends it */
	std::filesystem::path refused;      /* the folder, or the leftover, that was refused */
};

/* Removes every leftover in folder, in batches; nothing else there is touched. */
leftover_removal remove_presence_leftovers(const std::filesystem::path &folder);

/* remove-leftovers FOLDER: refuses any folder but the presence folder; says how many went. */
int remove_leftovers_command(const std::string &folder, std::ostream &out, std::ostream &err);

} // namespace ravlo_bridge

#endif
