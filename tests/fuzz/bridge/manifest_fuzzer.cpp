/*
 * manifest-fuzzer: a manifest's bytes as install and the doctor read them.
 * Each input is read as Chromium reads it (comments allowed) and as Firefox
 * does (strict JSON), then judged, merged and written back as install
 * would. Held to:
 *
 *   - a manifest read is printed again as JSON that reads back equal;
 *   - what install writes over it reads back as ours, and a second
 *     install over that writes the very same bytes (it stays quiet).
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bounded_json.h"
#include "manifest.h"
#include "manifest_check.h"

using namespace ravlo_bridge;

namespace {

void
must(bool holds)
{
	if (!holds)
		std::abort();
}

void
as_browser(std::string_view text, family kind)
{
	auto m = read_text_as_browser(text, kind);
	if (m.what != manifest_reading::ok)
		return;
	must(parse_bounded_json(m.doc.dump()) == m.doc);
	(void)refused_entries(m.doc, kind);
	(void)is_ours(m.doc);
}

void
as_install(std::string_view text, family kind)
{
	auto m = parse_manifest_text(text);
	if (m.what != manifest_read::parsed)
		return;
	const std::string text_written = manifest_text(kind, "/opt/ravlo/host", merged_audience(m.json, {}, {}), m.json);
	auto written = parse_manifest_text(text_written);
	must(written.ours());
	must(manifest_text(kind, "/opt/ravlo/host", merged_audience(written.json, {}, {}), written.json) == text_written);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	for (family kind : {family::chromium, family::firefox}) {
		as_browser(text, kind);
		as_install(text, kind);
	}
	return 0;
}
