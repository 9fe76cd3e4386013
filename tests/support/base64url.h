/*
 * A strict base64url decoder written for the tests: what the host's URL
 * carries, decoded independently of the host's own encoder.
 */
#ifndef RAVLO_TEST_BASE64URL_H
#define RAVLO_TEST_BASE64URL_H

#include <optional>
#include <string>

namespace ravlo_test {

/*
 * A strict base64url decoder written for the tests: the URL-safe alphabet
 * only, no padding, no line breaks, and unused trailing bits zero, so each
 * byte string has exactly one accepted text.
 */
inline std::optional<std::string>
decode_base64url(const std::string &text)
{
	auto value = [](char c) -> int {
		if (c >= 'A' && c <= 'Z')
			return c - 'A';
		if (c >= 'a' && c <= 'z')
			return c - 'a' + 26;
		if (c >= '0' && c <= '9')
			return c - '0' + 52;
		if (c == '-')
			return 62;
		if (c == '_')
			return 63;
		return -1;
	};
	if (text.size() % 4 == 1)
		return std::nullopt;
	std::string out;
	unsigned acc = 0;
	int bits = 0;
	for (char c : text) {
		int v = value(c);
		if (v < 0)
			return std::nullopt;
		acc = (acc << 6) | unsigned(v);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			out.push_back(char((acc >> bits) & 0xff));
		}
	}
	if ((acc & ((1u << bits) - 1)) != 0)
		return std::nullopt;
	return out;
}

} // namespace ravlo_test

#endif
