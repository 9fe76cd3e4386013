/*
 * The problem catalogue is the one list of codes: the JSON schema that a
 * panel validates against and the README's table must name the same codes,
 * and the README the same kind of fix, or a reader is told of a code the
 * doctor never writes, or meets one nobody described.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "problem_catalogue.h"

using namespace ravlo_bridge;

namespace {

std::string
source_text(const std::string &rel)
{
	std::ifstream in(std::string(RAVLO_SOURCE_DIR) + "/" + rel, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

/* code -> kind of fix, as a source lists them; the kind empty where it says none. */
using listing = std::map<std::string, std::string>;

listing
catalogue_listing()
{
	listing l;
	for (const auto &e : problem_catalogue())
		l[e.name] = fix_kind_name(e.kind);
	return l;
}

listing
schema_listing()
{
	auto schema = nlohmann::json::parse(source_text("tools/ravlo-bridge/doctor-report.schema.json"));
	listing l;
	for (const auto &code : schema["definitions"]["problem_code"]["enum"])
		l[code.get<std::string>()] = "";
	return l;
}

/* The rows of the table under "### Problem codes": | `code` | kind | meaning | */
listing
readme_listing()
{
	std::istringstream in(source_text("README.md"));
	std::string line;
	bool inside = false;
	listing l;
	while (std::getline(in, line)) {
		if (line.rfind("### ", 0) == 0)
			inside = line == "### Problem codes";
		if (!inside || line.rfind("| `", 0) != 0)
			continue;
		auto code_end = line.find('`', 3);
		auto kind_start = line.find("| ", code_end) + 2;
		auto kind_end = line.find(" |", kind_start);
		l[line.substr(3, code_end - 3)] = line.substr(kind_start, kind_end - kind_start);
	}
	return l;
}

struct source_row {
	const char *name;
	listing (*read)();
	bool states_kinds;
};

void
PrintTo(const source_row &r, std::ostream *os)
{
	*os << r.name;
}

class CatalogueSource : public testing::TestWithParam<source_row> {};

TEST_P(CatalogueSource, ListsEveryCodeOfTheCatalogueAndNoOther)
{
	auto want = catalogue_listing();
	auto got = GetParam().read();
	std::set<std::string> missing, extra;
	for (const auto &[code, kind] : want)
		if (!got.count(code))
			missing.insert(code);
	for (const auto &[code, kind] : got)
		if (!want.count(code))
			extra.insert(code);
	EXPECT_EQ(missing, std::set<std::string>{}) << "in the catalogue, not in " << GetParam().name;
	EXPECT_EQ(extra, std::set<std::string>{}) << "in " << GetParam().name << ", not in the catalogue";
	if (!GetParam().states_kinds)
		return;
	for (const auto &[code, kind] : got) {
		if (want.count(code)) {
			EXPECT_EQ(kind, want[code]) << GetParam().name << " gives " << code << " another kind of fix";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Sources, CatalogueSource,
    testing::Values(source_row{"schema", schema_listing, false}, source_row{"README", readme_listing, true}),
    [](const testing::TestParamInfo<source_row> &row) { return std::string(row.param.name); });

TEST(ProblemCatalogue, EachCodeIsWrittenOnceAndFoundByItsName)
{
	std::set<std::string> seen;
	for (const auto &e : problem_catalogue()) {
		EXPECT_TRUE(seen.insert(e.name).second) << e.name << " twice";
		EXPECT_EQ(std::string(entry(e.code).name), e.name) << "the table is out of the enum's order at " << e.name;
		EXPECT_FALSE(std::string(e.meaning).empty()) << e.name;
		EXPECT_FALSE(e.advice.empty()) << e.name;
	}
}

} // namespace
