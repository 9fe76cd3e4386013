/*
 * SafariServices on GNUstep: the message key's value, as on Apple's systems.
 */
#import <SafariServices/SafariServices.h>

NSString *const SFExtensionMessageKey = @"message";
