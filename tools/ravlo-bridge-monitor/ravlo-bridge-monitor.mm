/*
 * ravlo-bridge-monitor: shows the application's developers what the Safari
 * companion sends. It observes the distributed notification the companion
 * posts and prints one JSON line per notification on standard output,
 * decoded, until interrupted (SIGINT or SIGTERM, then exit status 0):
 *
 *   {"kind":"presence","version":"2.4.1"}
 *   {"kind":"request","message":{...the forwarded message...}}
 *   {"kind":"undecodable","object":"..."}     anything else posted under
 *                                             the name (object null if none)
 *
 * Once observing, it says so on standard error, so a caller knows that
 * whatever is posted from then on will be printed. Lines are flushed one by
 * one, so a pipe reader sees each notification as it arrives.
 */

#import <Foundation/Foundation.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

/* Must match the name the companion posts under; the monitor's test runs
 * the companion's handler against this program, so a drift fails there. */
static NSString *const action_notification_name = @"com.ravlo.browserCompanion.safariAction";
static NSString *const presence_prefix = @"presence:";

/* How long the run loop waits before looking at the stop flag again. */
static const NSTimeInterval stop_poll_seconds = 0.2;

static volatile sig_atomic_t stop_requested;

static void request_stop(int)
{
	stop_requested = 1;
}

/* The message a forwarded request carries (base64 of its JSON), or nil. */
static id decode_request(NSString *object)
{
	NSData *json = [[NSData alloc] initWithBase64EncodedString:object options:0];
	if (json == nil)
		return nil;
	id message = [NSJSONSerialization JSONObjectWithData:json options:0 error:NULL];
	[json release];
	return [message isKindOfClass:[NSDictionary class]] ? message : nil;
}

static NSDictionary *describe(id object)
{
	if ([object isKindOfClass:[NSString class]]) {
		if ([object hasPrefix:presence_prefix])
			return [NSDictionary dictionaryWithObjectsAndKeys:
				@"presence", @"kind",
				[object substringFromIndex:[presence_prefix length]], @"version",
				nil];
		id message = decode_request(object);
		if (message != nil)
			return [NSDictionary dictionaryWithObjectsAndKeys:
				@"request", @"kind",
				message, @"message",
				nil];
	}
	return [NSDictionary dictionaryWithObjectsAndKeys:
		@"undecodable", @"kind",
		[object isKindOfClass:[NSString class]] ? object : [NSNull null], @"object",
		nil];
}

static void print_line(NSDictionary *line)
{
	NSData *json = [NSJSONSerialization dataWithJSONObject:line options:0 error:NULL];
	if (json == nil)
		return;
	fwrite([json bytes], 1, [json length], stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

@interface RavloBridgeMonitor : NSObject
- (void)actionPosted:(NSNotification *)notification;
@end

@implementation RavloBridgeMonitor

- (void)actionPosted:(NSNotification *)notification
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	print_line(describe([notification object]));
	[pool release];
}

@end

int main(int, char **)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];

	struct sigaction stop;
	memset(&stop, 0, sizeof stop);
	stop.sa_handler = request_stop;
	sigemptyset(&stop.sa_mask);
	sigaction(SIGINT, &stop, NULL);
	sigaction(SIGTERM, &stop, NULL);

	RavloBridgeMonitor *monitor = [[RavloBridgeMonitor alloc] init];
	NSDistributedNotificationCenter *center = [NSDistributedNotificationCenter defaultCenter];
	[center addObserver:monitor
	           selector:@selector(actionPosted:)
	               name:action_notification_name
	             object:nil
	 suspensionBehavior:NSNotificationSuspensionBehaviorDeliverImmediately];
	fprintf(stderr, "ravlo-bridge-monitor: observing %s\n",
		[action_notification_name UTF8String]);
	fflush(stderr);

	NSRunLoop *loop = [NSRunLoop currentRunLoop];
	while (!stop_requested) {
		NSAutoreleasePool *turn = [[NSAutoreleasePool alloc] init];
		NSDate *until = [NSDate dateWithTimeIntervalSinceNow:stop_poll_seconds];
		/* With no input source the loop returns at once; wait instead of
		 * spinning. */
		if (![loop runMode:NSDefaultRunLoopMode beforeDate:until])
			[NSThread sleepUntilDate:until];
		[turn release];
	}

	[center removeObserver:monitor name:action_notification_name object:nil];
	[monitor release];
	[pool release];
	return 0;
}
