/*
 * SafariWebExtensionHandler request by request: the reply to every kind of
 * message, compared by value and by JSON type, and the distributed
 * notifications each request posts, in order.
 */
#import <Foundation/Foundation.h>
#import <SafariServices/SafariServices.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ravlo_app.h"
#include "safari_test_support.h"

using namespace ravlo_safari_test;

namespace {

const std::string forwarded = "<forwarded request>";

const payload_fields invalid_message = {{"ok", "false"}, {"error", "\"invalid_message\""}};
const payload_fields unsupported_action = {{"ok", "false"}, {"error", "\"unsupported_action\""}};
const payload_fields app_not_running = {{"ok", "false"}, {"error", "\"app_not_running\""}};
const payload_fields encode_failed = {{"ok", "false"}, {"error", "\"encode_failed\""}};
const payload_fields accepted = {
	{"ok", "true"}, {"accepted", "true"}, {"bridge", "\"safari-distributed-1\""}};

class SafariHandler : public testing::Test {
protected:
	void SetUp() override
	{
		pool_ = [[NSAutoreleasePool alloc] init];
		handler_ = new_handler();
		ASSERT_NE(handler_, nil) << "SafariWebExtensionHandler is not linked in";
		start_recording();
		set_ravlo_running(true);
		drain_notifications(); /* nothing from earlier tests */
	}

	void TearDown() override
	{
		[(id)handler_ release];
		[pool_ release];
	}

	/* Posted notifications, with every forwarded request replaced by a
	 * marker after checking that it decodes to exactly the message. */
	std::vector<std::string> notifications_for(NSDictionary *message)
	{
		std::vector<std::string> seen = drain_notifications();
		for (std::string &object : seen) {
			if (object.rfind("presence:", 0) == 0)
				continue;
			EXPECT_EQ(object.find_first_not_of(
				"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
				std::string::npos) << "not standard base64: " << object;
			id decoded = decode_forwarded(ns(object));
			EXPECT_TRUE([decoded isEqual:message])
				<< "forwarded " << str([decoded description])
				<< " is not the message " << str([message description]);
			object = forwarded;
		}
		return seen;
	}

	NSAutoreleasePool *pool_ = nil;
	id<NSExtensionRequestHandling> handler_ = nil;
};

NSDictionary *message_from_json(const char *json)
{
	id message = parse_json(json);
	EXPECT_TRUE([message isKindOfClass:[NSDictionary class]]) << json;
	return message;
}

NSNumber *yes() { return [NSNumber numberWithBool:YES]; }

} // namespace

TEST_F(SafariHandler, IsThePrincipalClassTheRuntimeExpects)
{
	Class handler_class = NSClassFromString(@"SafariWebExtensionHandler");
	EXPECT_EQ([handler_class superclass], [NSObject class]);
	EXPECT_TRUE([handler_class conformsToProtocol:@protocol(NSExtensionRequestHandling)]);
}

TEST_F(SafariHandler, RequestsWithoutAUsableMessageAreInvalid)
{
	NSDictionary *ping = [NSDictionary dictionaryWithObject:@"ping" forKey:@"action"];
	NSDictionary *numberKey = [NSDictionary dictionaryWithObjectsAndKeys:
		@"ping", @"action", @"x", [NSNumber numberWithInt:1], nil];
	struct row {
		const char *name;
		NSArray *items;
	} rows[] = {
		{"nil input items", nil},
		{"no input items", [NSArray array]},
		{"first item not an extension item",
			[NSArray arrayWithObjects:[NSDictionary dictionaryWithObject:ping forKey:SFExtensionMessageKey],
				nil]},
		{"only the first item counts",
			[NSArray arrayWithObjects:input_item(nil), [request_items(ping) objectAtIndex:0], nil]},
		{"item without user info", [NSArray arrayWithObject:input_item(nil)]},
		{"user info without the message key",
			[NSArray arrayWithObject:input_item([NSDictionary dictionaryWithObject:ping forKey:@"other"])]},
		{"message is a string", request_items(@"{\"action\":\"ping\"}")},
		{"message is a list", request_items([NSArray arrayWithObject:ping])},
		{"message is null", request_items([NSNull null])},
		{"message has a key that is not a string", request_items(numberKey)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(describe_payload(send(handler_, r.items)), invalid_message);
		EXPECT_TRUE(drain_notifications().empty()) << "nothing may be posted";
	}
}

TEST_F(SafariHandler, UnrecognisedActionsAreRefusedWithoutSignal)
{
	const char *rows[] = {
		"{\"action\":5}",
		"{}",
		"{\"action\":null}",
		"{\"action\":[\"ping\"]}",
		"{\"action\":\"\"}",
		"{\"action\":\"PING\"}",
		"{\"action\":\" ping\"}",
		"{\"action\":\"ping\\n\"}",
		"{\"action\":\"open \"}",
		"{\"action\":\"download-best\"}",
		"{\"action\":\"launch\",\"version\":\"2.0\"}",
	};
	for (const char *json : rows) {
		SCOPED_TRACE(json);
		EXPECT_EQ(describe_payload(send(handler_, request_items(message_from_json(json)))),
			unsupported_action);
		EXPECT_TRUE(drain_notifications().empty()) << "nothing may be posted";
	}
}

TEST_F(SafariHandler, AnswersEveryActionAsTheReplyTableSays)
{
	struct row {
		const char *name;
		const char *message;
		bool running;
		payload_fields reply;
		std::vector<std::string> notifications;
	} rows[] = {
		{"ping, running", "{\"action\":\"ping\",\"version\":\"2.0\"}", true,
			{{"ok", "true"}, {"app", "\"Ravlo\""}, {"app_running", "true"},
				{"bridge", "\"safari-distributed-1\""}},
			{"presence:2.0"}},
		{"ping, not running: ok false and no error", "{\"action\":\"ping\"}", false,
			{{"ok", "false"}, {"app", "\"Ravlo\""}, {"app_running", "false"},
				{"bridge", "\"safari-distributed-1\""}},
			{"presence:1.0.0"}},
		{"presence, running", "{\"action\":\"presence\",\"version\":\"3.1\"}", true,
			{{"ok", "true"}, {"presence_recorded", "true"}, {"app_running", "true"},
				{"bridge", "\"safari-distributed-1\""}},
			{"presence:3.1"}},
		{"presence, not running", "{\"action\":\"presence\"}", false,
			{{"ok", "true"}, {"presence_recorded", "true"}, {"app_running", "false"},
				{"bridge", "\"safari-distributed-1\""}},
			{"presence:1.0.0"}},
		{"open, running", "{\"action\":\"open\",\"url\":\"https://example.com/a?b=c\"}", true,
			accepted, {"presence:1.0.0", forwarded}},
		{"download_best, running", "{\"action\":\"download_best\",\"version\":\"4\",\"n\":1}", true,
			accepted, {"presence:4", forwarded}},
		{"open, not running", "{\"action\":\"open\",\"version\":\"5\"}", false,
			app_not_running, {"presence:5"}},
		{"download_best, not running", "{\"action\":\"download_best\"}", false,
			app_not_running, {"presence:1.0.0"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		set_ravlo_running(r.running);
		NSDictionary *message = message_from_json(r.message);
		EXPECT_EQ(describe_payload(send(handler_, request_items(message))), r.reply);
		EXPECT_EQ(notifications_for(message), r.notifications);
	}
}

TEST_F(SafariHandler, TrimsThePresenceVersionAndFallsBackToTheDefault)
{
	struct row {
		const char *name;
		id version; /* nil: no "version" entry */
		const char *signal;
	} rows[] = {
		{"plain", @"2.4.1", "presence:2.4.1"},
		{"spaces and newline around", @"  2.4.1\n", "presence:2.4.1"},
		{"tabs and CR LF around", @"\t2.4.1\r\n", "presence:2.4.1"},
		{"inner space kept", @" 2.4 beta ", "presence:2.4 beta"},
		{"Unicode space and line separator", ns("\u20032.4.1\u2028"), "presence:2.4.1"},
		{"blank", @"   ", "presence:1.0.0"},
		{"newlines only", @"\n\n", "presence:1.0.0"},
		{"empty", @"", "presence:1.0.0"},
		{"number", [NSNumber numberWithInt:3], "presence:1.0.0"},
		{"null", [NSNull null], "presence:1.0.0"},
		{"list", [NSArray arrayWithObject:@"2.4.1"], "presence:1.0.0"},
		{"missing", nil, "presence:1.0.0"},
	};
	const char *actions[] = {"ping", "presence", "open"};
	set_ravlo_running(false); /* "open" then stops after the presence signal */
	for (const row &r : rows) {
		for (const char *action : actions) {
			SCOPED_TRACE(std::string(r.name) + ", " + action);
			NSMutableDictionary *message = [NSMutableDictionary dictionary];
			[message setObject:ns(action) forKey:@"action"];
			if (r.version != nil)
				[message setObject:r.version forKey:@"version"];
			send(handler_, request_items(message));
			EXPECT_EQ(drain_notifications(), std::vector<std::string>{r.signal});
		}
	}
}

namespace {

/* A download_best message whose serialisation is exactly `size` bytes, the
 * size measured by the serializer itself: "pad" is filled with `unit` as far
 * as it fits, then with "x". */
NSDictionary *message_of_size(size_t size, NSString *unit)
{
	NSMutableDictionary *message = [NSMutableDictionary dictionary];
	[message setObject:@"download_best" forKey:@"action"];
	[message setObject:@"https://example.com/video" forKey:@"url"];
	NSMutableString *pad = [NSMutableString string];
	[message setObject:pad forKey:@"pad"];

	size_t base = serialized(message).size();
	[pad appendString:unit];
	size_t per_unit = serialized(message).size() - base;
	[pad setString:@""];
	for (size_t n = 0; n < (size - base) / per_unit; n++)
		[pad appendString:unit];
	while (serialized(message).size() < size)
		[pad appendString:@"x"];
	return message;
}

} // namespace

TEST_F(SafariHandler, ForwardsAtMost65536BytesOfJSON)
{
	struct row {
		const char *name;
		size_t size;
		NSString *unit;
		bool forwarded;
	} rows[] = {
		{"ASCII, exactly 65536 bytes", 65536, @"x", true},
		{"ASCII, 65537 bytes", 65537, @"x", false},
		{"non-ASCII, exactly 65536 bytes", 65536, ns("\u00e9\u65e5"), true},
		{"non-ASCII, 65537 bytes", 65537, ns("\u00e9\u65e5"), false},
		{"escapes, 65537 bytes", 65537, @"\"\\\n/", false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		NSDictionary *message = message_of_size(r.size, r.unit);
		ASSERT_EQ(serialized(message).size(), r.size);
		payload_fields reply = describe_payload(send(handler_, request_items(message)));
		if (r.forwarded) {
			EXPECT_EQ(reply, accepted);
			EXPECT_EQ(notifications_for(message), (std::vector<std::string>{"presence:1.0.0", forwarded}));
		} else {
			EXPECT_EQ(reply, encode_failed);
			EXPECT_EQ(notifications_for(message), std::vector<std::string>{"presence:1.0.0"});
		}
	}
}

TEST_F(SafariHandler, ForwardsTheWholeMessageAsTheSerializerWritesIt)
{
	NSDictionary *message = message_from_json(
		"{\"action\":\"open\",\"version\":\" 9 \",\"flag\":true,\"off\":false,\"none\":null,"
		"\"int\":-42,\"big\":9007199254740991,\"real\":0.125,\"text\":\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ /\","
		"\"empty\":\"\",\"list\":[1,\"two\",[],{}],\"nested\":{\"a\":{\"b\":[true,null]}}}");
	EXPECT_EQ(describe_payload(send(handler_, request_items(message))), accepted);

	std::vector<std::string> seen = drain_notifications();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], "presence:9");
	EXPECT_EQ(seen[1].find(':'), std::string::npos) << "the application tells the forms apart by ':'";
	id decoded = decode_forwarded(ns(seen[1]));
	EXPECT_TRUE([decoded isEqual:message]) << str([decoded description]);
	/* Booleans stay booleans through the round trip, not 1 and 0. */
	EXPECT_EQ(json_text([decoded objectForKey:@"flag"]), "true");
	EXPECT_EQ(json_text([decoded objectForKey:@"off"]), "false");
	EXPECT_EQ(json_text([decoded objectForKey:@"action"]), "\"open\"");
}

TEST_F(SafariHandler, MessagesTheSerializerRejectsAreEncodeFailed)
{
	NSDictionary *numberKey = [NSDictionary dictionaryWithObject:@"x" forKey:[NSNumber numberWithInt:1]];
	struct row {
		const char *name;
		id value;
	} rows[] = {
		{"date", [NSDate dateWithTimeIntervalSince1970:0]},
		{"data", [NSData dataWithBytes:"ab" length:2]},
		{"NaN", [NSNumber numberWithDouble:NAN]},
		{"infinity", [NSNumber numberWithDouble:INFINITY]},
		{"minus infinity in a list", [NSArray arrayWithObject:[NSNumber numberWithDouble:-INFINITY]]},
		{"nested key that is not a string", [NSDictionary dictionaryWithObject:numberKey forKey:@"inner"]},
		{"object in a list", [NSArray arrayWithObjects:@"ok", [[[NSObject alloc] init] autorelease], nil]},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		NSDictionary *message = [NSDictionary dictionaryWithObjectsAndKeys:
			@"download_best", @"action", r.value, @"value", nil];
		EXPECT_EQ(describe_payload(send(handler_, request_items(message))), encode_failed);
		EXPECT_EQ(drain_notifications(), std::vector<std::string>{"presence:1.0.0"})
			<< "the presence signal, and nothing forwarded";
	}
}

TEST_F(SafariHandler, AsksAfreshWhetherTheApplicationRuns)
{
	NSDictionary *ping = [NSDictionary dictionaryWithObject:@"ping" forKey:@"action"];
	NSDictionary *open = [NSDictionary dictionaryWithObject:@"open" forKey:@"action"];
	bool states[] = {false, true, false, true};
	for (bool running : states) {
		SCOPED_TRACE(running ? "running" : "not running");
		set_ravlo_running(running);
		payload_fields pinged = describe_payload(send(handler_, request_items(ping)));
		EXPECT_EQ(pinged["app_running"], running ? "true" : "false");
		EXPECT_EQ(describe_payload(send(handler_, request_items(open))),
			running ? accepted : app_not_running);
		drain_notifications();
	}
}

TEST_F(SafariHandler, ServesManyRequestsFromOneInstanceOrOneEach)
{
	NSDictionary *open = [NSDictionary dictionaryWithObjectsAndKeys:@"open", @"action", yes(), @"k", nil];
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		id<NSExtensionRequestHandling> fresh = new_handler();
		EXPECT_EQ(describe_payload(send(fresh, request_items(open))), accepted);
		EXPECT_EQ(describe_payload(send(handler_, request_items(open))), accepted);
		[(id)fresh release];
		EXPECT_EQ(notifications_for(open),
			(std::vector<std::string>{"presence:1.0.0", forwarded, "presence:1.0.0", forwarded}));
	}
}
