/* JSON read with Chromium's bound on nesting, and nothing deeper built. */
#include "bounded_json.h"

namespace ravlo_bridge {

std::optional<nlohmann::json>
parse_bounded_json(std::string_view text, json_comments comments, bool *too_deep)
{
	bool deep = false;
	/*
	 * nlohmann's parser keeps its own stack on the heap, so it survives any
	 * depth; the callback's depth counts the containers around the one that
	 * starts. Refusing it there discards it before anything inside is built.
	 */
	auto bound = [&deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
		bool opens = event == nlohmann::json::parse_event_t::object_start ||
		             event == nlohmann::json::parse_event_t::array_start;
		if (opens && static_cast<std::size_t>(depth) + 1 >= json_nesting_refused) {
			deep = true;
			return false;
		}
		return true;
	};
	auto value = nlohmann::json::parse(text.begin(), text.end(), bound, false, comments == json_comments::allowed);
	if (too_deep != nullptr)
		*too_deep = deep && !value.is_discarded();
	if (deep || value.is_discarded())
		return std::nullopt;
	return value;
}

} // namespace ravlo_bridge
