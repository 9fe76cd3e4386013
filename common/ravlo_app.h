/*
 * Identity of the desktop application that both browser integrations serve,
 * and the companion actions they understand.
 *
 * Plain macros on purpose: the host concatenates them into fixed reply
 * literals at compile time, and the same header is read by C, C++20 and
 * Objective-C++ (GCC's and Apple clang's) without any of them needing a
 * definition to link against.
 */
#ifndef RAVLO_APP_H
#define RAVLO_APP_H

#define RAVLO_APP_BUNDLE_ID "com.ravlo.Ravlo"
#define RAVLO_APP_NAME "Ravlo"

/* The Safari companion's bundle identifier extends the application's. */
#define RAVLO_SAFARI_COMPANION_BUNDLE_ID RAVLO_APP_BUNDLE_ID ".SafariCompanion"

#define RAVLO_ACTION_PING "ping"
#define RAVLO_ACTION_PRESENCE "presence"
#define RAVLO_ACTION_OPEN "open"
#define RAVLO_ACTION_DOWNLOAD_BEST "download_best"

#endif /* RAVLO_APP_H */
