/*
 * docs/protocol.md against the Safari companion's handler on GNUstep: each
 * companion example's message is handed to the handler as Safari would hand
 * it, with the application running or not, and the reply dictionary and the
 * notifications posted must be those shown. A forwarded request is compared
 * as JSON values, since its text is the serializer's.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol_doc.h"
#include "safari_test_support.h"

using namespace ravlo_safari_test;
using ravlo_doc::example;

namespace {

const std::string base64_of = "base64 of ";

class SafariExample : public testing::TestWithParam<example> {
protected:
	void SetUp() override
	{
		pool_ = [[NSAutoreleasePool alloc] init];
		handler_ = new_handler();
		ASSERT_NE(handler_, nil) << "SafariWebExtensionHandler is not linked in";
		start_recording();
		drain_notifications();
	}

	void TearDown() override
	{
		[(id)handler_ release];
		[pool_ release];
	}

	NSAutoreleasePool *pool_ = nil;
	id<NSExtensionRequestHandling> handler_ = nil;
};

TEST_P(SafariExample, HandlerDoesWhatTheDocumentShows)
{
	const example &ex = GetParam();
	SCOPED_TRACE("docs/protocol.md:" + std::to_string(ex.line) + " " + ex.name);
	ASSERT_EQ(ex.unknown_keys({"running", "message", "reply", "posted"}), std::vector<std::string>{});
	ASSERT_TRUE(ex.value("running") == "yes" || ex.value("running") == "no") << "running: yes or no";
	id message = parse_json(ex.value("message"));
	ASSERT_NE(message, nil) << "the message is not JSON: " << ex.value("message");
	id reply = parse_json(ex.value("reply"));
	ASSERT_TRUE([reply isKindOfClass:[NSDictionary class]]) << "the reply is not a JSON object";

	set_ravlo_running(ex.value("running") == "yes");
	NSDictionary *payload = send(handler_, request_items(message));
	EXPECT_EQ(describe_payload(payload), describe_payload(reply));

	std::vector<std::string> posted = drain_notifications();
	std::vector<std::string> shown = ex.values("posted");
	ASSERT_EQ(posted.size(), shown.size()) << "posted: " << testing::PrintToString(posted);
	for (size_t i = 0; i < shown.size(); i++) {
		if (shown[i].rfind(base64_of, 0) != 0) {
			EXPECT_EQ(posted[i], shown[i]);
			continue;
		}
		EXPECT_EQ(posted[i].find_first_not_of(
		    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos)
		    << "not standard base64: " << posted[i];
		id expected = parse_json(shown[i].substr(base64_of.size()));
		ASSERT_NE(expected, nil) << "not JSON after \"base64 of\": " << shown[i];
		id forwarded = decode_forwarded(ns(posted[i]));
		EXPECT_TRUE([forwarded isEqual:expected])
		    << "forwarded " << str([forwarded description]) << ", shown " << shown[i];
	}
}

std::vector<example>
safari_examples()
{
	return ravlo_doc::examples_of(ravlo_doc::document_text(), "safari ");
}

std::string
example_name(const testing::TestParamInfo<example> &info)
{
	return ravlo_doc::test_name(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Document, SafariExample, testing::ValuesIn(safari_examples()), example_name);

TEST(SafariNotification, NameIsTheOneTheApplicationObserves)
{
	const std::string text = ravlo_doc::document_text();
	const std::string line = "Name: `" RAVLO_TEST_NOTIFICATION_NAME "`,";
	EXPECT_TRUE(text.find("\n" + line) != std::string::npos) << "docs/protocol.md has no line starting " << line;
}

} // namespace
