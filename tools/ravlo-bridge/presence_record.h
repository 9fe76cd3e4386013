/*
 * The presence records the host writes as the companion reaches it:
 * {"last_seen_unix":N,"extension_id":"…","bridge_version":"…","message":…}.
 * The host embeds the companion's message as it was sent, so a local
 * program can make a record hold anything; every field is checked before
 * the doctor shows it. The host checks nothing of the message, so a record
 * whose message does not read is still the host's when its fixed start
 * (time, id, version, as the host prints them) reads: the companion, or a
 * local caller, reached the host, and that is what the record tells.
 */
#ifndef RAVLO_BRIDGE_PRESENCE_RECORD_H
#define RAVLO_BRIDGE_PRESENCE_RECORD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlo_bridge {

/* The host's records are a few hundred bytes, its messages at most 256 KiB. */
inline constexpr std::uintmax_t presence_record_size_limit = 1 << 20;

struct presence_record {
	long long last_seen_unix = 0;
	std::string extension_id;
	std::string bridge_version;     /* empty when the record has none */
	std::string companion_version;  /* the message's "version"; empty when none was sent */
	std::string message_trouble;    /* why the message does not read; empty when it does */
};

/* The record in text, or nullopt with why it is not one, in words. */
std::optional<presence_record> read_presence_record(std::string_view text, std::string &why);

} // namespace ravlo_bridge

#endif
