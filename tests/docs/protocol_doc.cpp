/*
 * The reader of docs/protocol.md; see protocol_doc.h. Plain string work, so
 * the host's C++ tests and the companion's Objective-C++ tests share it.
 */
#include "protocol_doc.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ravlo_doc {

namespace {

// Finds marked examples and tables in the document by scanning its lines, with no Markdown parser.
// Each query starts from the full text and splits it again, so no state is kept between calls. A
// marker must be a whole line that begins and ends exactly as these constants say. An example then
// collects fenced blocks, a table the rows below its header.
const std::string example_marker = "<!-- example: ";
const std::string table_marker = "<!-- table: ";
const std::string marker_end = " -->";

// getline removes the newline, and a last line without one still counts, so index i is line i + 1
// of the document.
std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

std::string
trim(const std::string &s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string::npos)
		return "";
	size_t e = s.find_last_not_of(" \t");
	return s.substr(b, e - b + 1);
}

/* The NAME of "<!-- KIND NAME -->", or empty when line is no such marker. */
std::string
marker_name(const std::string &line, const std::string &kind)
{
	// The length check keeps the two ends from sharing the space between them. "<!-- example: -->"
	// has 17 characters, but start and end need 14 and 4; without the check the length below would
	// wrap around.
	if (line.rfind(kind, 0) != 0 || line.size() < kind.size() + marker_end.size() ||
	    line.compare(line.size() - marker_end.size(), marker_end.size(), marker_end) != 0)
		return "";
	return line.substr(kind.size(), line.size() - kind.size() - marker_end.size());
}

/* "key: value", the value without the spaces that align it. */
std::pair<std::string, std::string>
field_of(const std::string &line)
{
	size_t colon = line.find(": ");
	if (colon == std::string::npos)
		return {line, ""};
	return {line.substr(0, colon), trim(line.substr(colon + 2))};
}

} // namespace

// With a repeated key the first value wins; values returns them in document order.
std::string
example::value(const std::string &key) const
{
	for (const auto &[k, v] : fields)
		if (k == key)
			return v;
	return "";
}

std::vector<std::string>
example::values(const std::string &key) const
{
	std::vector<std::string> found;
	for (const auto &[k, v] : fields)
		if (k == key)
			found.push_back(v);
	return found;
}

bool
example::has(const std::string &key) const
{
	return std::any_of(fields.begin(), fields.end(), [&](const auto &f) { return f.first == key; });
}

std::vector<std::string>
example::unknown_keys(const std::vector<std::string> &known) const
{
	std::vector<std::string> unknown;
	for (const auto &f : fields)
		if (std::find(known.begin(), known.end(), f.first) == known.end())
			unknown.push_back(f.first);
	return unknown;
}

std::string
document_text()
{
	std::ifstream in(RAVLO_PROTOCOL_DOC, std::ios::binary);
	// Throws instead of returning "", which would read as a document without examples.
	if (!in)
		throw std::runtime_error("cannot read " RAVLO_PROTOCOL_DOC);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

std::vector<example>
examples(const std::string &text)
{
	std::vector<example> found;
	auto lines = lines_of(text);
	for (size_t i = 0; i < lines.size(); i++) {
		std::string name = marker_name(lines[i], example_marker);
		if (name.empty())
			continue;
		example ex;
		ex.name = name;
		ex.line = static_cast<int>(i + 1);
		/* Every fenced block until the first line that is neither blank nor in one. */
		size_t j = i + 1;
		// Blank lines between blocks are skipped, so one example can have a block of fields and a
		// block of JSON.
		for (;;) {
			while (j < lines.size() && trim(lines[j]).empty())
				j++;
			if (j >= lines.size() || lines[j].rfind("```", 0) != 0)
				break;
			bool is_json = lines[j] == "```json";
			std::string json;
			// Only a line of exactly three backticks closes a block; without one, the block runs
			// to the end of the text.
			for (j++; j < lines.size() && lines[j] != "```"; j++) {
				if (is_json)
					json += lines[j] + "\n";
				else
					ex.fields.push_back(field_of(lines[j]));
			}
			if (is_json)
				ex.json = json;
			j++;
		}
		found.push_back(ex);
	}
	return found;
}

std::vector<example>
examples_of(const std::string &text, const std::string &prefix)
{
	std::vector<example> found;
	for (auto &ex : examples(text))
		if (ex.name.rfind(prefix, 0) == 0)
			found.push_back(ex);
	return found;
}

table
marked_table(const std::string &text, const std::string &name)
{
	// An unknown name gives an empty table, so callers that need rows have to check for that.
	table rows;
	auto lines = lines_of(text);
	size_t i = 0;
	while (i < lines.size() && marker_name(lines[i], table_marker) != name)
		i++;
	/* The header and its separator are skipped; the table ends at the first line not a row. */
	for (i += 3; i < lines.size() && lines[i].rfind("|", 0) == 0; i++) {
		std::vector<std::string> cells;
		std::string line = lines[i].substr(1);
		// A cell ends at its bar, so a row needs a closing bar or its last cell is lost. A bar
		// inside backticks splits the cell as well.
		for (size_t bar; (bar = line.find('|')) != std::string::npos; line.erase(0, bar + 1)) {
			std::string cell = trim(line.substr(0, bar));
			// Strips backticks only when a single pair encloses the cell: `a` becomes a, while
			// `a`, 0 and `a` `b` stay as they are.
			if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`' &&
			    cell.find('`', 1) == cell.size() - 1)
				cell = cell.substr(1, cell.size() - 2);
			cells.push_back(cell);
		}
		rows.push_back(cells);
	}
	return rows;
}

// "doctor, no home" becomes doctor_no_home, with no underscore at either end. Names that differ
// only in punctuation become equal, which gtest refuses within one suite.
std::string
test_name(const std::string &name)
{
	std::string out;
	for (char c : name) {
		// The cast is needed because isalnum is undefined for negative values, which the bytes of
		// a UTF-8 character can be.
		if (std::isalnum(static_cast<unsigned char>(c)))
			out.push_back(c);
		else if (!out.empty() && out.back() != '_')
			out.push_back('_');
	}
	while (!out.empty() && out.back() == '_')
		out.pop_back();
	return out;
}

} // namespace ravlo_doc
