/*
 * What repair remembers between runs: the problems whose fix it ran and
 * that were still there when it checked again. It never runs such a fix
 * a second time: a fix that did not mend (a host copied onto a file system
 * that runs no programs, say) would otherwise be run at every press of the
 * panel's button, piling up copies, and never say that a person must act.
 * A problem that is gone at a later repair is forgotten, so one that comes
 * back is fixed again.
 */
#ifndef RAVLO_BRIDGE_REPAIR_HISTORY_H
#define RAVLO_BRIDGE_REPAIR_HISTORY_H

#include <filesystem>
#include <string>
#include <vector>

#include "browsers.h"

namespace ravlo_bridge {

struct unmended {
	std::string key;     /* the problem at its place: code@section/check */
	long long at = 0;    /* when its fix ran, in Unix seconds */
	std::string fix;     /* the commands that ran, as one shell line */
};

/* The file it is kept in: the user's state folder, or the system's with --system. */
std::filesystem::path repair_history_file(bool system_wide, const locations &where);

/* What the file holds; nothing when it is missing, too large or not ours to read. */
std::vector<unmended> read_repair_history(const std::filesystem::path &file);

/* Replaces the file with entries (removes it when there are none); empty, or why it could not. */
std::string write_repair_history(const std::filesystem::path &file, const std::vector<unmended> &entries);

} // namespace ravlo_bridge

#endif
