/*
 * NSRunningApplication on GNUstep: answers from the list of bundle
 * identifiers that tests set through RavloStandIns.h.
 *
 * The list is replaced whole and read under one mutex, so a lookup sees
 * either the old list or the new one, never a mix, even while requests run
 * on several threads.
 */
#import <AppKit/AppKit.h>

#import "RavloStandIns.h"

#include <pthread.h>

static pthread_mutex_t running_lock = PTHREAD_MUTEX_INITIALIZER;
static NSArray *running_bundle_identifiers; /* owned; nil means none */

@interface NSRunningApplication ()
- (id)initWithBundleIdentifier:(NSString *)bundleIdentifier;
@end

@implementation NSRunningApplication

+ (NSArray *)runningApplicationsWithBundleIdentifier:(NSString *)bundleIdentifier
{
	pthread_mutex_lock(&running_lock);
	NSArray *snapshot = [running_bundle_identifiers retain];
	pthread_mutex_unlock(&running_lock);

	NSMutableArray *found = [NSMutableArray array];
	NSUInteger count = [snapshot count];
	for (NSUInteger i = 0; i < count; i++) {
		NSString *candidate = [snapshot objectAtIndex:i];
		if (![candidate isEqualToString:bundleIdentifier])
			continue;
		NSRunningApplication *app =
			[[NSRunningApplication alloc] initWithBundleIdentifier:candidate];
		[found addObject:app];
		[app release];
	}
	[snapshot release];
	return found;
}

- (id)initWithBundleIdentifier:(NSString *)bundleIdentifier
{
	if ((self = [super init]) != nil)
		_bundleIdentifier = [bundleIdentifier copy];
	return self;
}

- (void)dealloc
{
	[_bundleIdentifier release];
	[super dealloc];
}

- (NSString *)bundleIdentifier
{
	return _bundleIdentifier;
}

@end

@implementation NSRunningApplication (RavloStandInControl)

+ (void)ravloSetRunningBundleIdentifiers:(NSArray *)bundleIdentifiers
{
	NSArray *fresh = [bundleIdentifiers copy];
	pthread_mutex_lock(&running_lock);
	NSArray *old = running_bundle_identifiers;
	running_bundle_identifiers = fresh;
	pthread_mutex_unlock(&running_lock);
	[old release];
}

@end
