/*
 * Text from outside (manifests, presence records, paths, a host's reply)
 * shown on a terminal. A terminal obeys control characters: an escape
 * sequence in a manifest's "type" could erase a failed check and print a
 * passing one in its place, and a newline in a record could forge a line.
 * Every such character is shown as an escape instead, as JSON writes it.
 */
#ifndef RAVLO_BRIDGE_VISIBLE_TEXT_H
#define RAVLO_BRIDGE_VISIBLE_TEXT_H

#include <string>
#include <string_view>

namespace ravlo_bridge {

/*
 * s with every control character escaped: C0 and DEL as \n, \r, \t, \b,
 * \f or \u00XX; C1 (U+0080 to U+009F) and the bidirectional overrides and
 * isolates, which reorder what follows them, as \uXXXX; a byte that is not
 * part of valid UTF-8 as \xNN, so the byte a path really holds can be told.
 * Backslashes stay as they are: text without control characters, a command
 * line say, is shown unchanged.
 */
std::string visible(std::string_view s);

/* True when visible(s) would change s. */
bool needs_escaping(std::string_view s);

/*
 * s as one word for an interactive shell (bash, zsh): shell_quote's word
 * when s needs no escaping, else $'…' with the same escapes, so that a
 * command printed on the terminal both shows every byte and runs as pasted.
 */
std::string visible_shell_word(const std::string &s);

} // namespace ravlo_bridge

#endif
