/*
 * Commands printed as advice must run when pasted as printed: words are
 * shell-quoted, and the tool is named by its path unless PATH finds it.
 */
#ifndef RAVLO_BRIDGE_ADVICE_H
#define RAVLO_BRIDGE_ADVICE_H

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ravlo_bridge {

/* s as one shell word: bare when that is safe, else in single quotes. */
std::string shell_quote(const std::string &s);

/*
 * "ravlo-bridge" when a shell's PATH search finds this very program,
 * otherwise this program's path, quoted. Set-up installs the tool into
 * ~/.local/bin, which is not on every user's PATH. For a terminal, a path
 * with a newline or a byte that is not UTF-8 is written $'…' (see
 * visible_shell_word), which shows every byte and still runs as pasted.
 */
std::string tool_command(bool terminal = false);

/* A user's name, or the number when the user database has none. */
std::string user_name(uid_t uid);

/*
 * Steps as one line for a shell on a terminal: each word quoted (as $'…'
 * where it holds what a terminal must not get raw), joined by &&, the tool
 * named as PATH finds it.
 */
std::string shell_line(const std::vector<std::vector<std::string>> &steps);

} // namespace ravlo_bridge

#endif
