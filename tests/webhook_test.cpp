// The webhook notifier against a receiver on loopback: delivery, retries
// with back-off, giving up, and the list of URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "webhook.h"
#include "webhook_receiver.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Drives a WebhookNotifier against loopback receivers whose scripted statuses decide which
// attempts succeed, then compares the recorded requests and the counters. The short back-off set
// here keeps the retries within the tests' waiting times. The delivery tests enqueue first and
// call WaitIdle before reading the counters, because a receiver can have a request before the
// notifier has handled its answer.
WebhookOptions Quick(int attempts) {
  WebhookOptions o;
  o.maxAttempts = attempts;
  o.firstRetry = 20ms;
  o.maxRetry = 80ms;
  o.timeout = 2000ms;
  return o;
}

TEST(Webhook, PostsTheDocumentAndRetriesUntilTheReceiverTakesIt) {
  WebhookReceiver receiver({500, 503, 200});
  WebhookNotifier notifier({receiver.url("/hook?key=secret")}, Quick(5));
  notifier.Enqueue(R"({"event":1})");
  ASSERT_TRUE(receiver.WaitFor(3));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  const auto got = receiver.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.requestLine, "POST /hook?key=secret HTTP/1.1");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, R"({"event":1})");
  }
  // The 500 and the 503 each cost a retry and the 200 delivers, so three of the five allowed
  // attempts are used.
  WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 1);
  EXPECT_EQ(c.retries, 2);
  EXPECT_EQ(c.failed, 0);
}

TEST(Webhook, GivesUpAfterTheLastAttemptAndGoesOnWithTheNext) {
  WebhookReceiver failing({500});
  WebhookReceiver working({200});
  WebhookNotifier notifier({failing.url(), working.url()}, Quick(3));
  notifier.Enqueue("{\"n\":1}");
  notifier.Enqueue("{\"n\":2}");
  ASSERT_TRUE(working.WaitFor(2));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  EXPECT_EQ(failing.requests().size(), 6u);  // three attempts for each document
  std::vector<std::string> bodies;
  for (const auto& r : working.requests()) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ElementsAre("{\"n\":1}", "{\"n\":2}"));
  WebhookNotifier::Counters c = notifier.GetCounters();
  // Counts are per document and URL: two documents reach the working URL, and two fail at the
  // other after three attempts each, which makes 2 x 2 retries.
  EXPECT_EQ(c.delivered, 2);
  EXPECT_EQ(c.failed, 2);
  EXPECT_EQ(c.retries, 4);
}

TEST(Webhook, ARefusedConnectionCountsAsAFailedAttempt) {
  // Borrowing the port of a receiver that has just closed gives one that refuses connections,
  // without fixing a number.
  int port;
  {
    WebhookReceiver gone({200});
    port = gone.port();
  }  // closed: nothing listens there any more
  WebhookNotifier notifier({"http://127.0.0.1:" + std::to_string(port) + "/"}, Quick(2));
  notifier.Enqueue("{}");
  ASSERT_TRUE(notifier.WaitIdle(5s));
  WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 0);
  EXPECT_EQ(c.retries, 1);
  EXPECT_EQ(c.failed, 1);
}

TEST(Webhook, TheListTakesHttpUrlsAndHostsHideTheRest) {
  // Blanks, tabs and commas all separate entries, empty entries vanish, and the ftp and file URLs
  // are dropped.
  EXPECT_THAT(ParseWebhookList(" http://a/x, https://b:8443/y?t=1\tftp://c/ file:///etc/passwd,,"),
              ElementsAre("http://a/x", "https://b:8443/y?t=1"));
  EXPECT_TRUE(ParseWebhookList(nullptr).empty());
  // User, password, path and query are removed; scheme, host and port remain.
  EXPECT_EQ(WebhookHost("https://user:pw@hooks.example:8443/services/T0/B1/secret?x=1"),
            "https://hooks.example:8443");
  EXPECT_EQ(WebhookHost("http://127.0.0.1:9/"), "http://127.0.0.1:9");
}

}  // namespace
