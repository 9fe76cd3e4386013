/*
 * Reads docs/protocol.md as its tests need it: the examples (a line
 * "<!-- example: NAME -->" followed by fenced blocks of "key: value" lines,
 * and for the doctor a fenced JSON block) and the marked tables ("<!--
 * table: NAME -->" followed by a Markdown table).
 */
#ifndef RAVLO_TEST_PROTOCOL_DOC_H
#define RAVLO_TEST_PROTOCOL_DOC_H

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ravlo_doc {

struct example {
	std::string name;
	int line = 0;                                             /* of the marker, for messages */
	std::vector<std::pair<std::string, std::string>> fields; /* in document order */
	std::string json;                                         /* a ```json block, if any */

	/* The one value of key; empty when absent (see has). */
	std::string value(const std::string &key) const;
	std::vector<std::string> values(const std::string &key) const;
	bool has(const std::string &key) const;
	/* Keys outside known, which a test would otherwise skip silently. */
	std::vector<std::string> unknown_keys(const std::vector<std::string> &known) const;
};

/* Test output names an example by its name, not its bytes. */
inline void
PrintTo(const example &ex, std::ostream *os)
{
	*os << ex.name;
}

/* Rows below the header, cells trimmed and a cell's enclosing backticks removed. */
using table = std::vector<std::vector<std::string>>;

std::string document_text();
std::vector<example> examples(const std::string &text);
/* Those whose name starts with prefix. */
std::vector<example> examples_of(const std::string &text, const std::string &prefix);
table marked_table(const std::string &text, const std::string &name);

/* A gtest-safe name: runs of anything but letters and digits become "_". */
std::string test_name(const std::string &name);

} // namespace ravlo_doc

#endif
