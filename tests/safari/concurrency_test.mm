/*
 * Requests on several threads at once: the runtime may call the handler
 * concurrently, and the first calls race to create the notification name.
 * Every request must still get its own reply, and exactly its own
 * notifications must be posted.
 */
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <pthread.h>

#include "safari_test_support.h"

using namespace ravlo_safari_test;

namespace {

const int thread_count = 8;

struct worker {
	id<NSExtensionRequestHandling> handler;
	pthread_barrier_t *start;
	int index;
	int requests;
	std::vector<std::string> problems; /* gtest assertions stay on the main thread */
	std::vector<std::string> expected; /* notifications this worker caused */
};

/* Request kinds in turn: ping, presence, open, and one refused. */
void *run_worker(void *argument)
{
	worker *w = static_cast<worker *>(argument);
	/* GNUstep must know the thread before Foundation is used on it. */
	GSRegisterCurrentThread();
	pthread_barrier_wait(w->start);

	for (int i = 0; i < w->requests; i++) {
		NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
		std::string tag = std::to_string(w->index) + "." + std::to_string(i);
		const char *actions[] = {"ping", "presence", "open", "pong"};
		std::string action = actions[i % 4];
		NSDictionary *message = [NSDictionary dictionaryWithObjectsAndKeys:
			ns(action), @"action", ns(tag), @"version", ns(tag), @"tag", nil];

		RecordingContext *context =
			[[[RecordingContext alloc] initWithInputItems:request_items(message)] autorelease];
		[w->handler beginRequestWithExtensionContext:context];

		NSArray *completions = [context completions];
		std::string expected_ok = action == "pong" ? "false" : "true";
		std::string got_ok = "<none>";
		if ([completions count] == 1 && [[completions objectAtIndex:0] count] == 1) {
			id item = [[completions objectAtIndex:0] objectAtIndex:0];
			NSDictionary *payload = [[item userInfo] objectForKey:@"message"];
			got_ok = json_text([payload objectForKey:@"ok"]);
		} else {
			w->problems.push_back(tag + ": not completed exactly once with one item");
		}
		if (got_ok != expected_ok)
			w->problems.push_back(tag + " (" + action + "): ok is " + got_ok);

		if (action != "pong")
			w->expected.push_back("presence:" + tag);
		if (action == "open")
			w->expected.push_back("forward:" + tag);
		[pool release];
	}
	GSUnregisterCurrentThread();
	return NULL;
}

} // namespace

/*
 * Runs requests_per_thread requests on each of thread_count threads at
 * once and checks every reply (inside the workers). When observing, it also
 * checks that the posted notifications are exactly those the requests
 * called for.
 */
static void
run_concurrent_requests(int requests_per_thread, bool observe)
{
	NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
	if (observe)
		start_recording();
	set_ravlo_running(true);
	id<NSExtensionRequestHandling> handler = new_handler();
	ASSERT_NE(handler, nil);

	pthread_barrier_t start;
	pthread_barrier_init(&start, NULL, thread_count);
	std::vector<worker> workers(thread_count);
	std::vector<pthread_t> threads(thread_count);
	for (int t = 0; t < thread_count; t++) {
		workers[t].handler = handler;
		workers[t].start = &start;
		workers[t].index = t;
		workers[t].requests = requests_per_thread;
		ASSERT_EQ(pthread_create(&threads[t], NULL, run_worker, &workers[t]), 0);
	}
	for (pthread_t thread : threads)
		pthread_join(thread, NULL);
	pthread_barrier_destroy(&start);

	std::vector<std::string> expected;
	for (const worker &w : workers) {
		for (const std::string &problem : w.problems)
			ADD_FAILURE() << problem;
		expected.insert(expected.end(), w.expected.begin(), w.expected.end());
	}

	/* Posts from other threads need not arrive before the sentinel this
	 * thread posts, so wait for the count first; the sentinel then shows
	 * that nothing more is on its way. */
	if (!observe) {
		[(id)handler release];
		[pool release];
		return;
	}
	wait_for_notifications(expected.size());
	std::vector<std::string> seen;
	for (const std::string &object : drain_notifications()) {
		if (object.rfind("presence:", 0) == 0) {
			seen.push_back(object);
			continue;
		}
		id message = decode_forwarded(ns(object));
		id tag = [message isKindOfClass:[NSDictionary class]] ? [message objectForKey:@"tag"] : nil;
		seen.push_back([tag isKindOfClass:[NSString class]] ? "forward:" + str(tag) : "undecodable:" + object);
	}
	std::sort(expected.begin(), expected.end());
	std::sort(seen.begin(), seen.end());
	EXPECT_EQ(seen, expected);

	[(id)handler release];
	[pool release];
}

TEST(SafariHandlerConcurrency, RequestsOnSeveralThreadsGetTheirOwnRepliesAndNotifications)
{
	run_concurrent_requests(24, true);
}

/*
 * Thousands of requests: each completes exactly once with its own reply.
 * Nothing observes here: GNUstep's notification daemon drops an observer in
 * the posting process once a few thousand deliveries queue up for it, which
 * says nothing about the handler.
 */
TEST(SafariHandlerConcurrency, ThousandsOfRequestsEachCompleteExactlyOnce)
{
	run_concurrent_requests(500, false);
}
