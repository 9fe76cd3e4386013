/*
 * Moving a file out of the way without ever replacing another: every move
 * aside the tool makes, or prints for a user to paste, goes through here.
 * A plain rename(2) silently replaces whatever holds the new name, and a
 * name found free when a fix was planned may be taken by the time it runs;
 * so the name is claimed by the rename itself, which fails when it is
 * taken.
 */
#ifndef RAVLO_BRIDGE_MOVE_ASIDE_H
#define RAVLO_BRIDGE_MOVE_ASIDE_H

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <system_error>

namespace ravlo_bridge {

/* rename(from, to) that fails with EEXIST, touching nothing, when to is there. */
std::error_code rename_no_replace(const std::filesystem::path &from, const std::filesystem::path &to);

/*
 * Moves file to the first free name of file+suffix, file+suffix.1, ...,
 * claimed as it moves; nullopt (with why) when it could not.
 */
std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path &file, const std::string &suffix,
    std::error_code &why);

/*
 * The suffix a planned destination was made with: ".old" for F.old and
 * F.old.3 beside F; empty when to is not such a name beside from.
 */
std::string move_suffix(const std::filesystem::path &from, const std::filesystem::path &to);

/* move-aside FROM TO: the printed fix's move, which fails visibly rather than replace TO. */
int move_aside_command(const std::string &from, const std::string &to, std::ostream &out, std::ostream &err);

} // namespace ravlo_bridge

#endif
