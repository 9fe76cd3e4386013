/* Escapes for the terminal: the one place that decides what a control character looks like. */
#include "visible_text.h"

#include <cstdio>

#include "advice.h"

namespace ravlo_bridge {

namespace {

/* The length of the valid UTF-8 sequence at s[i], or 0 when s[i] starts none. */
std::size_t
sequence_length(std::string_view s, std::size_t i, char32_t &cp)
{
	auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
	unsigned char c = b(0);
	std::size_t n;
	char32_t min;
	if (c < 0x80) {
		cp = c;
		return 1;
	} else if (c >= 0xc2 && c <= 0xdf) {
		n = 2, cp = c & 0x1f, min = 0x80;
	} else if (c >= 0xe0 && c <= 0xef) {
		n = 3, cp = c & 0x0f, min = 0x800;
	} else if (c >= 0xf0 && c <= 0xf4) {
		n = 4, cp = c & 0x07, min = 0x10000;
	} else {
		return 0;
	}
	if (s.size() - i < n)
		return 0;
	for (std::size_t k = 1; k < n; k++) {
		if ((b(k) & 0xc0) != 0x80)
			return 0;
		cp = (cp << 6) | (b(k) & 0x3f);
	}
	/* Overlong forms, surrogates and values past U+10FFFF are not UTF-8. */
	if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
		return 0;
	return n;
}

bool
is_control(char32_t cp)
{
	return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
	       (cp >= 0x2066 && cp <= 0x2069);
}

std::string
escaped(char32_t cp)
{
	switch (cp) {
	case '\b': return "\\b";
	case '\t': return "\\t";
	case '\n': return "\\n";
	case '\f': return "\\f";
	case '\r': return "\\r";
	default: break;
	}
	char u[8];
	std::snprintf(u, sizeof u, "\\u%04x", static_cast<unsigned>(cp));
	return u;
}

std::string
hex_byte(unsigned char c)
{
	char x[8];
	std::snprintf(x, sizeof x, "\\x%02x", c);
	return x;
}

} // namespace

std::string
visible(std::string_view s)
{
	std::string out;
	out.reserve(s.size());
	for (std::size_t i = 0; i < s.size();) {
		char32_t cp;
		std::size_t n = sequence_length(s, i, cp);
		if (n == 0) {
			out += hex_byte(static_cast<unsigned char>(s[i]));
			i++;
			continue;
		}
		if (is_control(cp))
			out += escaped(cp);
		else
			out.append(s, i, n);
		i += n;
	}
	return out;
}

bool
needs_escaping(std::string_view s)
{
	for (std::size_t i = 0; i < s.size();) {
		char32_t cp;
		std::size_t n = sequence_length(s, i, cp);
		if (n == 0 || is_control(cp))
			return true;
		i += n;
	}
	return false;
}

std::string
visible_shell_word(const std::string &s)
{
	if (!needs_escaping(s))
		return shell_quote(s);
	/* Byte by byte in $'…', so the word is the same whatever the pasting shell's locale. */
	std::string q = "$'";
	for (std::size_t i = 0; i < s.size();) {
		char32_t cp;
		std::size_t n = sequence_length(s, i, cp);
		if (n == 0 || is_control(cp)) {
			std::size_t len = n == 0 ? 1 : n;
			if (n == 1 && (cp == '\t' || cp == '\n' || cp == '\r'))
				q += escaped(cp);
			else
				for (std::size_t k = 0; k < len; k++)
					q += hex_byte(static_cast<unsigned char>(s[i + k]));
			i += len;
			continue;
		}
		if (s[i] == '\\' || s[i] == '\'')
			q += '\\';
		q.append(s, i, n);
		i += n;
	}
	return q + "'";
}

} // namespace ravlo_bridge
