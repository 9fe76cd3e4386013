/*
 * SafariWebExtensionHandler: the principal class of the Ravlo Safari
 * Companion, the app extension Safari loads for the companion's web
 * extension. The extension runtime creates it and calls
 * beginRequestWithExtensionContext: once per native message.
 *
 * Every message is answered with exactly one reply item, whose user info
 * holds the reply payload under SFExtensionMessageKey:
 *
 *   ping            ok = app_running, app, app_running, bridge
 *   presence        ok, presence_recorded, app_running, bridge
 *   open,           ok, accepted, bridge -- or app_not_running,
 *   download_best     encode_failed
 *   anything else   unsupported_action; a malformed request invalid_message
 *
 * The extension runs in the app sandbox: it launches nothing and writes no
 * file. Recognised actions reach the running application as one distributed
 * notification whose object is a string, because a sandboxed poster's user
 * info is not delivered: "presence:" and a version for the presence signal,
 * or the standard base64 text of the whole message's JSON for a forwarded
 * request (base64 never holds ":", so the two cannot be confused).
 *
 * The handler keeps no state; the only value requests share is the
 * notification name, made once per process. No error leaves it and nothing
 * is logged: every failure becomes a reply with "ok" false.
 *
 * Manual reference counting, so that this one file builds with Apple clang
 * (-fno-objc-arc) and with GCC's Objective-C++ on GNUstep.
 */

#import <Foundation/Foundation.h>
#import <AppKit/AppKit.h>
#import <SafariServices/SafariServices.h>

#include "ravlo_app.h"

/* The application observes this name; it is part of its contract. */
static const char action_notification_name[] = "com.ravlo.browserCompanion.safariAction";

static NSString *const bridge_identifier = @"safari-distributed-1";
static NSString *const presence_prefix = @"presence:";
static NSString *const default_version = @"1.0.0";

/* The application reads a forwarded request whole into memory; anything
 * larger than this is refused here rather than left to it. */
static const NSUInteger max_forwarded_json_bytes = 65536;

/* Asked afresh each time: the application may start or quit between two
 * requests, or within one. */
static BOOL ravlo_is_running(void)
{
	NSArray *running = [NSRunningApplication
		runningApplicationsWithBundleIdentifier:@RAVLO_APP_BUNDLE_ID];
	return [running count] > 0 ? YES : NO;
}

static NSNumber *json_bool(BOOL value)
{
	/* A boolean NSNumber, which the runtime hands to the web extension as
	 * true/false; an integer 1/0 would not compare equal there. */
	return [NSNumber numberWithBool:value];
}

static NSDictionary *failure_payload(NSString *error)
{
	return [NSDictionary dictionaryWithObjectsAndKeys:
		json_bool(NO), @"ok",
		error, @"error",
		nil];
}

/* The companion message, or nil when the request does not carry one: the
 * first input item must be an extension item whose user info holds, under
 * SFExtensionMessageKey, a dictionary keyed by strings only. */
static NSDictionary *companion_message(NSExtensionContext *context)
{
	NSArray *items = [context inputItems];
	if (![items isKindOfClass:[NSArray class]] || [items count] == 0)
		return nil;

	id item = [items objectAtIndex:0];
	if (![item isKindOfClass:[NSExtensionItem class]])
		return nil;

	id userInfo = [item userInfo];
	if (![userInfo isKindOfClass:[NSDictionary class]])
		return nil;

	id message = [userInfo objectForKey:SFExtensionMessageKey];
	if (![message isKindOfClass:[NSDictionary class]])
		return nil;

	NSEnumerator *keys = [message keyEnumerator];
	id key;
	while ((key = [keys nextObject]) != nil)
		if (![key isKindOfClass:[NSString class]])
			return nil;
	return message;
}

/* The entry for key if it is a string; nil otherwise. */
static NSString *string_entry(NSDictionary *message, NSString *key)
{
	id value = [message objectForKey:key];
	return [value isKindOfClass:[NSString class]] ? value : nil;
}

@interface SafariWebExtensionHandler : NSObject <NSExtensionRequestHandling>
@end

@interface SafariWebExtensionHandler ()
+ (NSString *)actionNotificationName;
- (void)recordPresence:(NSDictionary *)message;
- (void)forwardToRunningRavlo:(NSDictionary *)message
                      context:(NSExtensionContext *)context;
- (void)reply:(NSExtensionContext *)context payload:(NSDictionary *)payload;
@end

@implementation SafariWebExtensionHandler

- (void)beginRequestWithExtensionContext:(NSExtensionContext *)context
{
	/* The runtime may call on any thread and keep the process for many
	 * requests; a request's temporaries (up to 64 KiB of JSON and its
	 * base64) go with it. */
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];

	NSDictionary *message = companion_message(context);
	if (message == nil) {
		[self reply:context payload:failure_payload(@"invalid_message")];
		[pool release];
		return;
	}

	/* Compared exactly: " ping" is not "ping". A missing or non-string
	 * action matches nothing. */
	NSString *action = string_entry(message, @"action");
	if (action == nil)
		action = @"";

	if ([action isEqualToString:@RAVLO_ACTION_PING]) {
		[self recordPresence:message];
		BOOL running = ravlo_is_running();
		[self reply:context payload:[NSDictionary dictionaryWithObjectsAndKeys:
			json_bool(running), @"ok",
			@RAVLO_APP_NAME, @"app",
			json_bool(running), @"app_running",
			bridge_identifier, @"bridge",
			nil]];
	} else if ([action isEqualToString:@RAVLO_ACTION_PRESENCE]) {
		[self recordPresence:message];
		BOOL running = ravlo_is_running();
		[self reply:context payload:[NSDictionary dictionaryWithObjectsAndKeys:
			json_bool(YES), @"ok",
			json_bool(YES), @"presence_recorded",
			json_bool(running), @"app_running",
			bridge_identifier, @"bridge",
			nil]];
	} else if ([action isEqualToString:@RAVLO_ACTION_OPEN]
		|| [action isEqualToString:@RAVLO_ACTION_DOWNLOAD_BEST]) {
		[self recordPresence:message];
		[self forwardToRunningRavlo:message context:context];
	} else {
		[self reply:context payload:failure_payload(@"unsupported_action")];
	}

	[pool release];
}

/* Made on first use, once per process, and kept until the process ends.
 * The C++ function-local static is initialised under the language's
 * thread-safe guard, so requests racing on several threads get one name. */
+ (NSString *)actionNotificationName
{
	static NSString *const name =
		[[NSString alloc] initWithUTF8String:action_notification_name];
	return name;
}

/* Posted whether or not the application runs: a later launch cannot see it,
 * but a running one learns the companion is alive. */
- (void)recordPresence:(NSDictionary *)message
{
	NSString *version = [string_entry(message, @"version")
		stringByTrimmingCharactersInSet:[NSCharacterSet whitespaceAndNewlineCharacterSet]];
	if ([version length] == 0)
		version = default_version;

	[[NSDistributedNotificationCenter defaultCenter]
		postNotificationName:[SafariWebExtensionHandler actionNotificationName]
		              object:[presence_prefix stringByAppendingString:version]
		            userInfo:nil
		  deliverImmediately:YES];
}

/* The extension cannot start the application (the sandbox forbids it), so
 * a request is only forwarded to one that already runs. The whole message,
 * action included, travels as a fresh serialisation of what Safari decoded. */
- (void)forwardToRunningRavlo:(NSDictionary *)message
                      context:(NSExtensionContext *)context
{
	if (!ravlo_is_running()) {
		[self reply:context payload:failure_payload(@"app_not_running")];
		return;
	}

	/* Serialising an object that fails this test raises instead of
	 * returning an error, so it is asked first. */
	if (![NSJSONSerialization isValidJSONObject:message]) {
		[self reply:context payload:failure_payload(@"encode_failed")];
		return;
	}

	NSData *json = [NSJSONSerialization dataWithJSONObject:message options:0 error:NULL];
	NSUInteger length = [json length];
	if (json == nil || length == 0 || length > max_forwarded_json_bytes) {
		[self reply:context payload:failure_payload(@"encode_failed")];
		return;
	}

	[[NSDistributedNotificationCenter defaultCenter]
		postNotificationName:[SafariWebExtensionHandler actionNotificationName]
		              object:[json base64EncodedStringWithOptions:0]
		            userInfo:nil
		  deliverImmediately:YES];

	[self reply:context payload:[NSDictionary dictionaryWithObjectsAndKeys:
		json_bool(YES), @"ok",
		json_bool(YES), @"accepted",
		bridge_identifier, @"bridge",
		nil]];
}

/* The only way a request ends: one item, no completion handler. */
- (void)reply:(NSExtensionContext *)context payload:(NSDictionary *)payload
{
	NSExtensionItem *item = [[NSExtensionItem alloc] init];
	[item setUserInfo:[NSDictionary dictionaryWithObject:payload
	                                              forKey:SFExtensionMessageKey]];
	[context completeRequestReturningItems:[NSArray arrayWithObject:item]
	                     completionHandler:NULL];
	[item release];
}

@end
