/*
 * SafariServices, as far as a Safari web-extension handler uses it, for
 * building and testing on GNUstep: the key under which an extension item's
 * user info carries the web extension's message, in both directions.
 *
 * Written from the documented behaviour, not from Apple's header.
 */
#ifndef RAVLO_STANDIN_SAFARISERVICES_H
#define RAVLO_STANDIN_SAFARISERVICES_H

#import <Foundation/Foundation.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "message", as on Apple's systems. */
extern NSString *const SFExtensionMessageKey;

#ifdef __cplusplus
}
#endif

#endif /* RAVLO_STANDIN_SAFARISERVICES_H */
