/*
 * The one way ravlo-bridge reads JSON that other programs wrote: manifests,
 * policies, presence records, decoded messages. Nesting is bounded as
 * Chromium bounds it, so that no file can make us recurse without end
 * while reading, copying, comparing or printing what we read.
 */
#ifndef RAVLO_BRIDGE_BOUNDED_JSON_H
#define RAVLO_BRIDGE_BOUNDED_JSON_H

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ravlo_bridge {

/*
 * Chromium's JSON reader refuses a document whose arrays and objects nest
 * 200 deep: the outermost container is level 1, and a container that
 * reaches level 200 ends the reading as "too much nesting". 199 levels
 * pass. Scalars do not count.
 */
inline constexpr std::size_t json_nesting_refused = 200;

enum class json_comments { refused, allowed };

/*
 * The value in text, or nullopt when text is not one JSON value or nests
 * as deep as json_nesting_refused; *too_deep, when given, says which.
 * Callers bound the size of text before they read it.
 */
std::optional<nlohmann::json> parse_bounded_json(std::string_view text,
    json_comments comments = json_comments::refused, bool *too_deep = nullptr);

} // namespace ravlo_bridge

#endif
