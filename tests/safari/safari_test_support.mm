/*
 * The Safari companion's shared test support; see safari_test_support.h.
 */
#import "safari_test_support.h"

#import <SafariServices/SafariServices.h>
#import "RavloStandIns.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include "ravlo_app.h"

static const NSTimeInterval notification_timeout_seconds = 20.0;
static const NSTimeInterval run_loop_slice_seconds = 0.02;
static NSString *const sentinel_prefix = @"ravlo-test-sentinel:";

@implementation RecordingContext

- (id)initWithInputItems:(NSArray *)inputItems
{
	if ((self = [super init]) != nil) {
		_recordedInputItems = [inputItems retain];
		_completions = [[NSMutableArray alloc] init];
	}
	return self;
}

- (void)dealloc
{
	[_recordedInputItems release];
	[_completions release];
	[super dealloc];
}

- (NSArray *)inputItems
{
	return _recordedInputItems;
}

- (void)completeRequestReturningItems:(NSArray *)items
                    completionHandler:(GSExtensionContextReturningItemsCompletionHandler)handler
{
	[_completions addObject:(items != nil ? (id)items : (id)[NSNull null])];
	if (handler != NULL)
		_completionsWithHandler++;
}

- (NSArray *)completions
{
	return _completions;
}

- (int)completionsWithHandler
{
	return _completionsWithHandler;
}

@end

/* Collects notification objects from whichever thread delivers them. */
@interface NotificationRecorder : NSObject
{
	pthread_mutex_t _lock;
	NSMutableArray *_objects;
}
- (void)posted:(NSNotification *)notification;
- (NSArray *)snapshot;
- (void)removeFirst:(NSUInteger)count;
@end

@implementation NotificationRecorder

- (id)init
{
	if ((self = [super init]) != nil) {
		pthread_mutex_init(&_lock, NULL);
		_objects = [[NSMutableArray alloc] init];
	}
	return self;
}

- (void)posted:(NSNotification *)notification
{
	id object = [notification object];
	pthread_mutex_lock(&_lock);
	[_objects addObject:(object != nil ? object : (id)[NSNull null])];
	pthread_mutex_unlock(&_lock);
}

- (NSArray *)snapshot
{
	pthread_mutex_lock(&_lock);
	NSArray *copy = [NSArray arrayWithArray:_objects];
	pthread_mutex_unlock(&_lock);
	return copy;
}

- (void)removeFirst:(NSUInteger)count
{
	pthread_mutex_lock(&_lock);
	[_objects removeObjectsInRange:NSMakeRange(0, count)];
	pthread_mutex_unlock(&_lock);
}

@end

namespace ravlo_safari_test {

static NotificationRecorder *recorder; /* lives until the process ends */

id<NSExtensionRequestHandling> new_handler()
{
	Class handler_class = NSClassFromString(@"SafariWebExtensionHandler");
	if (handler_class == Nil)
		return nil;
	return [[handler_class alloc] init];
}

NSExtensionItem *input_item(NSDictionary *userInfo)
{
	NSExtensionItem *item = [[[NSExtensionItem alloc] init] autorelease];
	if (userInfo != nil)
		[item setUserInfo:userInfo];
	return item;
}

NSArray *request_items(id message)
{
	return [NSArray arrayWithObject:input_item(
		[NSDictionary dictionaryWithObject:message forKey:SFExtensionMessageKey])];
}

NSDictionary *send(id<NSExtensionRequestHandling> handler, NSArray *inputItems)
{
	RecordingContext *context = [[[RecordingContext alloc] initWithInputItems:inputItems] autorelease];
	[handler beginRequestWithExtensionContext:context];

	NSArray *completions = [context completions];
	EXPECT_EQ([completions count], 1u) << "completed once, before returning";
	EXPECT_EQ([context completionsWithHandler], 0) << "no completion handler";
	if ([completions count] != 1)
		return nil;

	id items = [completions objectAtIndex:0];
	if (![items isKindOfClass:[NSArray class]] || [items count] != 1) {
		ADD_FAILURE() << "reply is not exactly one item";
		return nil;
	}
	id item = [items objectAtIndex:0];
	if (![item isKindOfClass:[NSExtensionItem class]]) {
		ADD_FAILURE() << "reply item is not an NSExtensionItem";
		return nil;
	}
	NSDictionary *userInfo = [item userInfo];
	EXPECT_EQ([userInfo count], 1u) << "user info holds only the message key";
	id payload = [userInfo objectForKey:SFExtensionMessageKey];
	if (![payload isKindOfClass:[NSDictionary class]]) {
		ADD_FAILURE() << "no payload dictionary under SFExtensionMessageKey";
		return nil;
	}
	return payload;
}

std::string serialized(id object)
{
	NSData *data = [NSJSONSerialization dataWithJSONObject:object options:0 error:NULL];
	if (data == nil)
		return "<not serializable>";
	return std::string(static_cast<const char *>([data bytes]), [data length]);
}

std::string json_text(id value)
{
	/* The serializer wants a container at the top; strip the brackets. */
	std::string text = serialized([NSArray arrayWithObject:value]);
	if (text.size() < 2 || text.front() != '[' || text.back() != ']')
		return "<not serializable>";
	return text.substr(1, text.size() - 2);
}

id parse_json(const std::string &text)
{
	NSData *data = [NSData dataWithBytes:text.data() length:text.size()];
	return [NSJSONSerialization JSONObjectWithData:data options:0 error:NULL];
}

payload_fields describe_payload(NSDictionary *payload)
{
	payload_fields described;
	NSEnumerator *keys = [payload keyEnumerator];
	id key;
	while ((key = [keys nextObject]) != nil)
		described[str(key)] = json_text([payload objectForKey:key]);
	return described;
}

id decode_forwarded(NSString *object)
{
	NSData *json = [[[NSData alloc] initWithBase64EncodedString:object options:0] autorelease];
	if (json == nil)
		return nil;
	return [NSJSONSerialization JSONObjectWithData:json options:0 error:NULL];
}

void set_ravlo_running(bool running)
{
	/* Another application runs either way, so "running" cannot come from
	 * the list merely being non-empty. */
	NSArray *apps = running
		? [NSArray arrayWithObjects:@"com.example.Other", @RAVLO_APP_BUNDLE_ID, nil]
		: [NSArray arrayWithObjects:@"com.example.Other", @RAVLO_APP_BUNDLE_ID ".Helper", nil];
	[NSRunningApplication ravloSetRunningBundleIdentifiers:apps];
}

NSString *ns(const std::string &text)
{
	return [[[NSString alloc] initWithBytes:text.data() length:text.size()
	                               encoding:NSUTF8StringEncoding] autorelease];
}

std::string str(NSString *text)
{
	const char *utf8 = [text UTF8String];
	return utf8 != NULL ? std::string(utf8) : std::string("<nil>");
}

void start_recording()
{
	if (recorder != nil)
		return;
	recorder = [[NotificationRecorder alloc] init];
	[[NSDistributedNotificationCenter defaultCenter]
		addObserver:recorder
		   selector:@selector(posted:)
		       name:@RAVLO_TEST_NOTIFICATION_NAME
		     object:nil
	 suspensionBehavior:NSNotificationSuspensionBehaviorDeliverImmediately];
}

static void spin_run_loop()
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	[[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
	                         beforeDate:[NSDate dateWithTimeIntervalSinceNow:run_loop_slice_seconds]];
	[pool release];
}

void wait_for_notifications(size_t count)
{
	start_recording();
	NSDate *deadline = [NSDate dateWithTimeIntervalSinceNow:notification_timeout_seconds];
	while ([[recorder snapshot] count] < count && [deadline timeIntervalSinceNow] > 0)
		spin_run_loop();
}

std::vector<std::string> drain_notifications()
{
	static int sentinels;
	start_recording();
	NSString *sentinel = [NSString stringWithFormat:@"%@%d", sentinel_prefix, ++sentinels];
	[[NSDistributedNotificationCenter defaultCenter]
		postNotificationName:@RAVLO_TEST_NOTIFICATION_NAME
		              object:sentinel
		            userInfo:nil
		  deliverImmediately:YES];

	NSDate *deadline = [NSDate dateWithTimeIntervalSinceNow:notification_timeout_seconds];
	for (;;) {
		NSArray *seen = [recorder snapshot];
		NSUInteger at = [seen indexOfObject:sentinel];
		if (at != NSNotFound) {
			std::vector<std::string> before;
			for (NSUInteger i = 0; i < at; i++) {
				id object = [seen objectAtIndex:i];
				before.push_back([object isKindOfClass:[NSString class]] ? str(object) : "<not a string>");
			}
			[recorder removeFirst:at + 1];
			return before;
		}
		if ([deadline timeIntervalSinceNow] <= 0) {
			ADD_FAILURE() << "the sentinel notification never arrived";
			return std::vector<std::string>();
		}
		spin_run_loop();
	}
}

} // namespace ravlo_safari_test
