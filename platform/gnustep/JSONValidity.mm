/*
 * Makes +[NSJSONSerialization isValidJSONObject:] on GNUstep answer as it
 * does on Apple's systems.
 *
 * GNUstep 1.28 answers YES for almost anything (a bare string, a date,
 * NaN), and its writer then drops the date or prints "nan": invalid JSON
 * that reaches whoever reads it. Code written for Apple's Foundation relies
 * on the documented test before serialising, so the test has to be right:
 *
 *   - the top level is an array or a dictionary;
 *   - every object is a string, a number, null, an array or a dictionary;
 *   - every dictionary key is a string;
 *   - no number is NaN or infinite.
 *
 * The replacement is installed when this library loads, before any code
 * can ask. The walk keeps its own stack rather than recursing, so a deeply
 * nested message cannot overflow the thread's stack.
 */
#import <Foundation/Foundation.h>

#include <cmath>

#include <objc/runtime.h>

static BOOL is_valid_leaf(id value)
{
	if ([value isKindOfClass:[NSString class]] || [value isKindOfClass:[NSNull class]])
		return YES;
	if ([value isKindOfClass:[NSNumber class]])
		return std::isfinite([value doubleValue]) ? YES : NO;
	return NO;
}

static BOOL is_valid_json_object(id, SEL, id root)
{
	if (![root isKindOfClass:[NSArray class]] && ![root isKindOfClass:[NSDictionary class]])
		return NO;

	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	NSMutableArray *pending = [NSMutableArray arrayWithObject:root];
	BOOL valid = YES;
	while (valid && [pending count] > 0) {
		id value = [[[pending lastObject] retain] autorelease];
		[pending removeLastObject];
		if ([value isKindOfClass:[NSDictionary class]]) {
			NSEnumerator *keys = [value keyEnumerator];
			id key;
			while (valid && (key = [keys nextObject]) != nil) {
				if (![key isKindOfClass:[NSString class]])
					valid = NO;
				else
					[pending addObject:[value objectForKey:key]];
			}
		} else if ([value isKindOfClass:[NSArray class]]) {
			[pending addObjectsFromArray:value];
		} else {
			valid = is_valid_leaf(value);
		}
	}
	[pool release];
	return valid;
}

@interface RavloJSONValidity : NSObject
@end

@implementation RavloJSONValidity

+ (void)load
{
	Class serialization = objc_getClass("NSJSONSerialization");
	SEL selector = @selector(isValidJSONObject:);
	Method original = class_getClassMethod(serialization, selector);
	if (original == NULL)
		return;
	class_replaceMethod(object_getClass(serialization), selector,
		(IMP)(void (*)(void))is_valid_json_object, method_getTypeEncoding(original));
}

@end
