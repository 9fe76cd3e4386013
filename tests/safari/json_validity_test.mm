/*
 * +[NSJSONSerialization isValidJSONObject:] on GNUstep, with our correction
 * loaded, answers as Apple's Foundation documents. The handler depends on
 * it to refuse messages the writer would otherwise turn into invalid JSON.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

NSNumber *number(double value) { return [NSNumber numberWithDouble:value]; }
NSArray *list(id value) { return [NSArray arrayWithObject:value]; }
NSDictionary *dict(id value, id key) { return [NSDictionary dictionaryWithObject:value forKey:key]; }

} // namespace

TEST(JSONValidity, AnswersAsAppleDocuments)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	struct row {
		const char *name;
		id object;
		bool valid;
	} rows[] = {
		{"empty dictionary", [NSDictionary dictionary], true},
		{"empty array", [NSArray array], true},
		{"every kind of value", [NSArray arrayWithObjects:@"s", [NSNumber numberWithInt:-1],
			number(0.5), [NSNumber numberWithBool:YES], [NSNull null], list(@"x"), dict(@"v", @"k"), nil], true},
		{"largest finite double", list(number(1.7976931348623157e308)), true},
		{"nested dictionaries", dict(dict(list(dict([NSNull null], @"c")), @"b"), @"a"), true},
		{"string at the top", @"text", false},
		{"number at the top", [NSNumber numberWithInt:1], false},
		{"null at the top", [NSNull null], false},
		{"nil", nil, false},
		{"date inside", list([NSDate date]), false},
		{"data inside", dict([NSData data], @"d"), false},
		{"NaN inside", list(number(NAN)), false},
		{"infinity inside", dict(number(INFINITY), @"n"), false},
		{"minus infinity deep inside", dict(list(dict(number(-INFINITY), @"c")), @"a"), false},
		{"number key", dict(@"v", [NSNumber numberWithInt:1]), false},
		{"number key deep inside", list(dict(dict(@"v", [NSNumber numberWithInt:1]), @"a")), false},
		{"plain object inside", list([[[NSObject alloc] init] autorelease]), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ([NSJSONSerialization isValidJSONObject:r.object] ? true : false, r.valid);
	}
	[pool release];
}

TEST(JSONValidity, WalksDeepNestingWithoutExhaustingTheStack)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	/* Deeper than an 8 MiB stack allows a walk that recurses: each level
	 * would need more than 28 bytes of stack. */
	const int depth = 300000;
	id nested = [NSArray array];
	for (int i = 0; i < depth; i++)
		nested = list(nested);
	id invalid = list([NSDate date]);
	for (int i = 0; i < depth; i++)
		invalid = list(invalid);
	/* Kept to the end of the process: releasing them would recurse as
	 * deep as the nesting. */
	[nested retain];
	[invalid retain];

	EXPECT_TRUE([NSJSONSerialization isValidJSONObject:nested]);
	EXPECT_FALSE([NSJSONSerialization isValidJSONObject:invalid]);
	[pool release];
}
