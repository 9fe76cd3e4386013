/*
 * Controls of the GNUstep stand-ins that have no counterpart on Apple's
 * systems: tests decide here what the platform would otherwise report.
 * Product code never includes this header, so a product build on Apple
 * cannot come to depend on it.
 */
#ifndef RAVLO_STANDINS_H
#define RAVLO_STANDINS_H

#import <AppKit/AppKit.h>

@interface NSRunningApplication (RavloStandInControl)

/* Replaces the list of running applications by one instance per entry, each
 * entry a bundle identifier (repeat one for several instances). Safe to call
 * while other threads ask for running applications. */
+ (void)ravloSetRunningBundleIdentifiers:(NSArray *)bundleIdentifiers;

@end

#endif /* RAVLO_STANDINS_H */
