/*
 * The Safari companion's property lists, as they go into the bundle: what
 * makes Safari load SafariWebExtensionHandler, the bundle's identity, and
 * the one entitlement the sandboxed extension may have.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>

#include "ravlo_app.h"
#include "safari_test_support.h"

using namespace ravlo_safari_test;

namespace {

NSDictionary *read_plist(const char *path)
{
	NSData *data = [NSData dataWithContentsOfFile:ns(path)];
	EXPECT_NE(data, nil) << "cannot read " << path;
	if (data == nil)
		return nil;
	id plist = [NSPropertyListSerialization propertyListWithData:data
		options:NSPropertyListImmutable format:NULL error:NULL];
	EXPECT_TRUE([plist isKindOfClass:[NSDictionary class]]) << path << " is not a dictionary";
	return [plist isKindOfClass:[NSDictionary class]] ? plist : nil;
}

std::string string_at(NSDictionary *plist, NSString *key)
{
	id value = [plist objectForKey:key];
	return [value isKindOfClass:[NSString class]] ? str(value) : "<not a string>";
}

} // namespace

TEST(SafariBundle, InfoPlistMakesSafariLoadTheHandler)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	NSDictionary *info = read_plist(RAVLO_COMPANION_INFO_PLIST);
	ASSERT_NE(info, nil);

	struct row {
		const char *key;
		std::string value;
	} rows[] = {
		{"CFBundlePackageType", "XPC!"},
		{"CFBundleIdentifier", RAVLO_SAFARI_COMPANION_BUNDLE_ID},
		{"CFBundleIdentifier", "com.ravlo.Ravlo.SafariCompanion"},
		{"CFBundleExecutable", "Ravlo Safari Companion"},
		{"CFBundleName", "Ravlo Safari Companion"},
		{"CFBundleDisplayName", "Ravlo Safari Companion"},
		{"CFBundleShortVersionString", RAVLO_PROJECT_VERSION},
		{"CFBundleVersion", RAVLO_PROJECT_VERSION},
		{"LSMinimumSystemVersion", "14.0"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.key);
		EXPECT_EQ(string_at(info, ns(r.key)), r.value);
	}

	id extension = [info objectForKey:@"NSExtension"];
	ASSERT_TRUE([extension isKindOfClass:[NSDictionary class]]);
	EXPECT_EQ(string_at(extension, @"NSExtensionPointIdentifier"), "com.apple.Safari.web-extension");
	EXPECT_EQ(string_at(extension, @"NSExtensionPrincipalClass"), "SafariWebExtensionHandler");
	[pool release];
}

TEST(SafariBundle, SandboxIsTheOnlyEntitlement)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	NSDictionary *entitlements = read_plist(RAVLO_COMPANION_ENTITLEMENTS);
	ASSERT_NE(entitlements, nil);
	EXPECT_EQ([entitlements count], 1u) << str([entitlements description]);
	id sandbox = [entitlements objectForKey:@"com.apple.security.app-sandbox"];
	ASSERT_NE(sandbox, nil);
	EXPECT_EQ(json_text(sandbox), "true") << "a boolean true, not a number or a string";
	[pool release];
}
