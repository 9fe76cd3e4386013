/*
 * AppKit, as far as the Safari companion uses it, for building and testing
 * on GNUstep: NSRunningApplication and its lookup by bundle identifier.
 *
 * Written from the documented behaviour, not from Apple's header. There is
 * no window server here to ask which applications run, so the answer comes
 * from a list the tests set (RavloStandIns.h); until they set one, nothing
 * is running.
 */
#ifndef RAVLO_STANDIN_APPKIT_H
#define RAVLO_STANDIN_APPKIT_H

#import <Foundation/Foundation.h>

@interface NSRunningApplication : NSObject
{
	NSString *_bundleIdentifier;
}

/* Every running instance whose bundle identifier equals the argument, in
 * launch order; an empty array when there is none. */
+ (NSArray *)runningApplicationsWithBundleIdentifier:(NSString *)bundleIdentifier;

- (NSString *)bundleIdentifier;

@end

#endif /* RAVLO_STANDIN_APPKIT_H */
