/*
 * What the Safari companion's tests share: a stand-in for the extension
 * runtime's context that records how a request was completed, a recorder of
 * the distributed notifications the handler posts, and small JSON helpers.
 *
 * The notification recorder observes the real distributed notification
 * center. To know that everything posted so far has arrived, it posts a
 * sentinel of its own after the fact and waits for it: notifications from
 * one thread of one process arrive in the order they were posted.
 */
#ifndef RAVLO_SAFARI_TEST_SUPPORT_H
#define RAVLO_SAFARI_TEST_SUPPORT_H

#import <Foundation/Foundation.h>

#include <map>
#include <string>
#include <vector>

/* The name the application observes, written out independently here. */
#define RAVLO_TEST_NOTIFICATION_NAME "com.ravlo.browserCompanion.safariAction"

/* An extension context whose input items the test chooses and which keeps
 * every completion it receives. Apple's context is completed once; this one
 * counts, so a second completion shows up as a failure. */
@interface RecordingContext : NSExtensionContext
{
	NSArray *_recordedInputItems;
	NSMutableArray *_completions; /* one NSArray of returned items each */
	int _completionsWithHandler;
}
- (id)initWithInputItems:(NSArray *)inputItems;
- (NSArray *)completions;
- (int)completionsWithHandler;
@end

namespace ravlo_safari_test {

/* A new handler, found by class name as the extension runtime finds the
 * principal class. Caller releases. */
id<NSExtensionRequestHandling> new_handler();

/* An input item carrying user info; nil user info leaves it unset. */
NSExtensionItem *input_item(NSDictionary *userInfo);

/* The usual request: one item whose user info holds the message. */
NSArray *request_items(id message);

/* Runs one request and returns the payload of its reply, after checking
 * that it completed exactly once, before returning, with one extension
 * item whose user info holds only SFExtensionMessageKey, and without a
 * completion handler. nil (with the failure recorded) otherwise. */
NSDictionary *send(id<NSExtensionRequestHandling> handler, NSArray *inputItems);

/* A JSON value as the serializer writes it, so "true" and "1" differ. */
std::string json_text(id value);

/* Parses JSON text; nil if it is not JSON. */
id parse_json(const std::string &text);

/* Expected payload: key -> JSON text of the value. */
using payload_fields = std::map<std::string, std::string>;
payload_fields describe_payload(NSDictionary *payload);

/* The serializer's compact encoding of an object, as bytes. */
std::string serialized(id object);

/* Decodes a forwarded request's object: base64, then JSON. nil if either fails. */
id decode_forwarded(NSString *object);

/* Replaces what NSRunningApplication reports. */
void set_ravlo_running(bool running);

NSString *ns(const std::string &text);
std::string str(NSString *text);

/* Starts observing; idempotent. Must be called on the main thread. */
void start_recording();

/* Everything posted under the companion's notification name since the
 * previous call, in arrival order (NSNull for a missing object). Waits for
 * a sentinel posted from the calling thread; gives up after a generous
 * timeout, recording a failure. */
std::vector<std::string> drain_notifications();

/* Spins the main run loop until count notifications have arrived or the
 * timeout passes; the notifications stay queued for drain. */
void wait_for_notifications(size_t count);

} // namespace ravlo_safari_test

#endif
