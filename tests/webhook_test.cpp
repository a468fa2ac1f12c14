// The webhook notifier against a receiver on loopback: delivery, retries
// with back-off, giving up, the order per sensor, signatures, the chat
// robots' bodies and refusals, the list of URLs, and the settings with
// their reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "webhook.h"
#include "webhook_receiver.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

WebhookTarget Json(const std::string& url) { return WebhookTarget{WebhookKind::kJson, url}; }
// The two forms differ on purpose, so a body check also shows which of them was sent.
WebhookMessage Message(const std::string& json) { return WebhookMessage{json, "text of " + json}; }

// The attempts include the first one: Quick(3) allows one try and two retries. The waits are
// milliseconds long so that tests which run through several retries stay fast.
WebhookOptions Quick(int attempts) {
  WebhookOptions o;
  o.maxAttempts = attempts;
  o.firstRetry = 20ms;
  o.maxRetry = 80ms;
  o.timeout = 2000ms;
  return o;
}

TEST(Webhook, PostsTheDocumentAndRetriesUntilTheReceiverTakesIt) {
  // Two refusals and then a success, with five attempts allowed: the success ends the series at
  // three requests, not the limit.
  WebhookReceiver receiver({500, 503, 200});
  WebhookNotifier notifier({Json(receiver.url("/hook?key=secret"))}, Quick(5));
  notifier.Enqueue(1, Message(R"({"event":1})"));
  ASSERT_TRUE(receiver.WaitFor(3));
  // The receiver records a request before it answers, so the counters are settled only once the
  // notifier is idle too.
  ASSERT_TRUE(notifier.WaitIdle(5s));
  const auto got = receiver.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.requestLine, "POST /hook?key=secret HTTP/1.1");
    EXPECT_EQ(r.contentType, "application/json");
    EXPECT_EQ(r.body, R"({"event":1})");
    EXPECT_EQ(r.userAgent, "vantrel/" + std::string(Version()));
    EXPECT_EQ(r.signature, "");  // no secret, no signature
  }
  WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 1);
  EXPECT_EQ(c.retries, 2);
  EXPECT_EQ(c.failed, 0);
}

TEST(Webhook, GivesUpAfterTheLastAttemptAndGoesOnWithTheNext) {
  // A script's last status repeats, so this receiver refuses each attempt.
  WebhookReceiver failing({500});
  WebhookReceiver working({200});
  WebhookNotifier notifier({Json(failing.url()), Json(working.url())}, Quick(3));
  notifier.Enqueue(1, Message("{\"n\":1}"));
  notifier.Enqueue(1, Message("{\"n\":2}"));
  ASSERT_TRUE(working.WaitFor(2));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  // Two documents times three attempts. The second document arriving here shows that giving up on
  // the first does not block the sensor's queue for this target.
  EXPECT_EQ(failing.requests().size(), 6u);  // three attempts for each document
  std::vector<std::string> bodies;
  for (const auto& r : working.requests()) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ElementsAre("{\"n\":1}", "{\"n\":2}"));
  WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 2);
  EXPECT_EQ(c.failed, 2);
  // Only repeated attempts count as retries: (3 - 1) for each of the two documents makes 4, while
  // failed counts the documents given up.
  EXPECT_EQ(c.retries, 4);
}

TEST(Webhook, ARefusedConnectionCountsAsAFailedAttempt) {
  int port;
  {
    // Listening once and closing again yields a port number that was free a moment ago, so the
    // connection is refused rather than answered.
    WebhookReceiver gone({200});
    port = gone.port();
  }  // closed: nothing listens there any more
  WebhookNotifier notifier({Json("http://127.0.0.1:" + std::to_string(port) + "/")}, Quick(2));
  notifier.Enqueue(1, Message("{}"));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 0);
  EXPECT_EQ(c.retries, 1);
  // Both attempts belong to one document, so failed is 1 and not 2.
  EXPECT_EQ(c.failed, 1);
}

TEST(Webhook, ASensorsLaterEventWaitsForItsEarlierOneAndOthersGoOn) {
  // The first delivery fails once; sensor 1's second event must not pass it,
  // sensor 2's event is not held back by it.
  WebhookReceiver receiver({500, 200});
  WebhookOptions o = Quick(5);
  // The pause must be long enough for sensor 2's event to go out before the retry; with the 20 ms
  // of Quick the order checked below would be a race.
  o.firstRetry = 300ms;
  WebhookNotifier notifier({Json(receiver.url())}, o);
  notifier.Enqueue(1, Message(R"({"sensor":1,"sequence":1})"));
  notifier.Enqueue(1, Message(R"({"sensor":1,"sequence":2})"));
  notifier.Enqueue(2, Message(R"({"sensor":2,"sequence":1})"));
  // Three documents plus the one failed attempt make four requests.
  ASSERT_TRUE(receiver.WaitFor(4));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  std::vector<std::string> bodies;
  for (const auto& r : receiver.requests()) bodies.push_back(r.body);
  EXPECT_THAT(bodies, ElementsAre(R"({"sensor":1,"sequence":1})",   // answered 500
                                  R"({"sensor":2,"sequence":1})",   // not held back
                                  R"({"sensor":1,"sequence":1})",   // the retry
                                  R"({"sensor":1,"sequence":2})"));  // only then the next
  EXPECT_EQ(notifier.GetCounters().delivered, 3);
}

TEST(Webhook, AFullQueueDropsTheOldestOfTheLongestQueue) {
  WebhookReceiver receiver({500, 200});
  WebhookOptions o = Quick(5);
  o.firstRetry = 300ms;
  // With room for two, a and b fill the queue and c forces a drop.
  o.maxQueued = 2;
  WebhookNotifier notifier({Json(receiver.url())}, o);
  notifier.Enqueue(1, Message("{\"n\":\"a\"}"));
  ASSERT_TRUE(receiver.WaitFor(1));
  // a failed and waits for its retry (no longer being sent).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // WaitFor(1) only tells that a reached the receiver. The retry counter tells that its 500 was
  // handled, which the drop below relies on; the deadline keeps a broken notifier from hanging the
  // test.
  while (notifier.GetCounters().retries < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(notifier.GetCounters().retries, 1);
  notifier.Enqueue(1, Message("{\"n\":\"b\"}"));
  notifier.Enqueue(1, Message("{\"n\":\"c\"}"));  // the queue is full: a goes
  ASSERT_TRUE(receiver.WaitFor(3));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  std::vector<std::string> bodies;
  for (const auto& r : receiver.requests()) bodies.push_back(r.body);
  // a shows up once, for its failed attempt; it was dropped before its retry. That is why three
  // requests end in two deliveries and one drop.
  EXPECT_THAT(bodies, ElementsAre("{\"n\":\"a\"}", "{\"n\":\"b\"}", "{\"n\":\"c\"}"));
  EXPECT_EQ(notifier.GetCounters().dropped, 1);
  EXPECT_EQ(notifier.GetCounters().delivered, 2);
}

TEST(Webhook, BodiesAreSignedWithTheSecret) {
  // The HMAC-SHA256 test vector of RFC 4231, case 2.
  EXPECT_EQ(WebhookSignature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  WebhookReceiver receiver({200});
  WebhookOptions o = Quick(1);
  o.secret = "s3cret";
  WebhookNotifier notifier({Json(receiver.url())}, o);
  notifier.Enqueue(3, Message(R"({"event":{"id":1}})"));
  ASSERT_TRUE(receiver.WaitFor(1));
  // The expected value comes from the function under test, so this proves only that the notifier
  // signs the body it sends with its own secret; the fixed vector above is what pins the
  // algorithm.
  EXPECT_EQ(receiver.requests()[0].signature,
            WebhookSignature("s3cret", R"({"event":{"id":1}})"));
  // Rules out a signature that ignores the key.
  EXPECT_NE(receiver.requests()[0].signature, WebhookSignature("other", R"({"event":{"id":1}})"));
}

TEST(Webhook, AfterReconfigureTheNextMessageGoesToTheNewListSignedWithTheNewSecret) {
  WebhookReceiver before({200}), after({200});
  WebhookOptions o = Quick(1);
  o.secret = "old";
  WebhookNotifier notifier({Json(before.url())}, o);
  notifier.Enqueue(1, Message("{\"n\":1}"));
  // The first message must have arrived before the change, or it could be sent to the new list or
  // signed with the new secret.
  ASSERT_TRUE(before.WaitFor(1));
  EXPECT_EQ(before.requests()[0].signature, WebhookSignature("old", "{\"n\":1}"));

  notifier.Reconfigure({Json(after.url("/new"))}, "new");
  notifier.Enqueue(1, Message("{\"n\":2}"));
  ASSERT_TRUE(after.WaitFor(1));
  EXPECT_EQ(after.requests()[0].requestLine, "POST /new HTTP/1.1");
  EXPECT_EQ(after.requests()[0].body, "{\"n\":2}");
  EXPECT_EQ(after.requests()[0].signature, WebhookSignature("new", "{\"n\":2}"));

  // The list stays the same and only the secret goes: nullopt turns signing off for the messages
  // that follow.
  notifier.Reconfigure({Json(after.url("/new"))}, std::nullopt);
  notifier.Enqueue(1, Message("{\"n\":3}"));
  ASSERT_TRUE(after.WaitFor(2));
  // Index 1, because this receiver already holds the second message.
  EXPECT_EQ(after.requests()[1].signature, "");
  ASSERT_TRUE(notifier.WaitIdle(5s));
  EXPECT_EQ(before.requests().size(), 1u);
  EXPECT_EQ(notifier.GetCounters().delivered, 3);
}

// A target in both lists keeps the messages waiting for it (and their
// order); those of a target left out are dropped and counted.
TEST(Webhook, ReconfigureKeepsTheQueuesOfTargetsThatStayAndDropsTheRest) {
  WebhookReceiver stays({500, 200});  // the first attempt fails, the rest work
  WebhookReceiver goes({500});
  WebhookOptions o = Quick(5);
  // The long pause leaves time to call Reconfigure while neither retry has gone out. Setting
  // maxRetry as well keeps the 80 ms cap of Quick from undercutting it.
  o.firstRetry = o.maxRetry = 1500ms;  // both first messages wait for their retry
  WebhookNotifier notifier({Json(stays.url()), Json(goes.url())}, o);
  notifier.Enqueue(1, Message("{\"n\":1}"));
  notifier.Enqueue(1, Message("{\"n\":2}"));
  // Both first attempts must have happened before the change, so that each target has one message
  // tried and one still behind it.
  ASSERT_TRUE(stays.WaitFor(1));
  ASSERT_TRUE(goes.WaitFor(1));
  notifier.Reconfigure({Json(stays.url())}, std::nullopt);
  // Eight seconds leave ample room for the 1500 ms retry of the target that stays.
  ASSERT_TRUE(notifier.WaitIdle(8s));
  std::vector<std::string> bodies;
  for (const auto& r : stays.requests()) bodies.push_back(r.body);
  // The first message appears twice, as the failed attempt and its retry, and the second only
  // after it: the queue and its order survived the change.
  EXPECT_THAT(bodies, ElementsAre("{\"n\":1}", "{\"n\":1}", "{\"n\":2}"));
  EXPECT_EQ(goes.requests().size(), 1u);
  const WebhookNotifier::Counters c = notifier.GetCounters();
  EXPECT_EQ(c.delivered, 2);
  // The removed target held two messages, one tried once and one never sent. Both count as
  // dropped; failed stays 0 because no message used up its attempts.
  EXPECT_EQ(c.dropped, 2);
  EXPECT_EQ(c.failed, 0);
}

TEST(WebhookSettings, TheListComesFromTheVariableOrTheFileButNotBoth) {
  char dir[] = "/tmp/vantrel-webhook-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/hooks";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. Its lines cover a comment, a CRLF ending, a blank line, an indented comment, a robot
  // prefix, a scheme that is skipped and a last line without a newline; three targets remain.
  std::ofstream(file) << "# alarm receivers\n"
                         "http://a/x\r\n"
                         "\n"
                         "   # an indented comment\n"
                         "feishu+https://b/y?t=1\n"
                         "ftp://c/\n"
                         "https://d/z";
  std::map<std::string, std::string> env;
  // Stands in for the process environment. It captures env by reference, so assigning a case's map
  // below changes what it returns. A missing name gives nullptr and an empty value gives "", which
  // the "empty variable" case needs to tell apart.
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<WebhookTarget> targets;
    std::string error;  // of WebhookSourcesFrom or ReadWebhookTargets
  } cases[] = {
      {"neither", {}, {}, ""},
      {"the variable", {{"VANTREL_ALERT_WEBHOOKS", "http://v/1, https://v/2"}},
       {Json("http://v/1"), Json("https://v/2")}, ""},
      {"the file", {{"VANTREL_ALERT_WEBHOOKS_FILE", file}},
       {Json("http://a/x"), WebhookTarget{WebhookKind::kFeishu, "https://b/y?t=1"}, Json("https://d/z")},
       ""},
      {"an empty variable beside the file",
       {{"VANTREL_ALERT_WEBHOOKS", ""}, {"VANTREL_ALERT_WEBHOOKS_FILE", file}},
       {Json("http://a/x"), WebhookTarget{WebhookKind::kFeishu, "https://b/y?t=1"}, Json("https://d/z")},
       ""},
      {"both", {{"VANTREL_ALERT_WEBHOOKS", "http://v/1"}, {"VANTREL_ALERT_WEBHOOKS_FILE", file}}, {},
       "VANTREL_ALERT_WEBHOOKS 和 VANTREL_ALERT_WEBHOOKS_FILE 只能设置其中一个"},
      {"a missing file", {{"VANTREL_ALERT_WEBHOOKS_FILE", std::string(dir) + "/none"}}, {},
       "读取报警通知地址文件失败: " + std::string(dir) + "/none: No such file or directory"},
  };
  // An error may come from choosing the source (both set) or from reading it (missing file), so
  // both steps compare with c.error. A failure in a case that expects none is caught there too,
  // since its error is "".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env = c.env;
    Result<WebhookSources> sources = WebhookSourcesFrom(getenv);
    if (!sources.ok()) {
      EXPECT_EQ(sources.status().message(), c.error);
      continue;
    }
    Result<std::vector<WebhookTarget>> targets = ReadWebhookTargets(sources.value());
    if (!targets.ok()) {
      EXPECT_EQ(targets.status().message(), c.error);
      continue;
    }
    // Reaching this point means success, so a case that expected an error fails here.
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(targets.value(), c.targets);
  }
  std::filesystem::remove_all(dir);
}

// The secret file is read afresh by Reload; a list or secret that cannot be
// read leaves both as they were.
TEST(WebhookSettings, AReloadThatCannotReadAFileKeepsWhatWasInForce) {
  char dir[] = "/tmp/vantrel-webhook-reload-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string list = std::string(dir) + "/hooks", secret = std::string(dir) + "/secret";
  WebhookReceiver first({200}), second({200});
  std::ofstream(list) << first.url() << "\n";
  std::ofstream(secret) << "one\n";
  WebhookSources sources;
  sources.listFile = list;
  sources.secretFile = secret;
  Result<std::optional<std::string>> key = ReadWebhookSecret(sources);
  ASSERT_TRUE(key.ok());
  // The file holds "one\n"; the line ending must not become part of the key.
  EXPECT_EQ(key.value(), std::optional<std::string>("one"));
  // Starts without targets or a secret, so whatever is delivered below comes from Reload.
  WebhookNotifier notifier({}, Quick(1));
  ASSERT_TRUE(notifier.Reload(sources).ok());
  notifier.Enqueue(1, Message("{\"n\":1}"));
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.requests()[0].signature, WebhookSignature("one", "{\"n\":1}"));

  // The list changed, the secret file is gone: nothing changes.
  std::ofstream(list) << second.url() << "\n";
  // The new list is readable and only the secret is not. A reload that applied the list before
  // reading the secret would send the next message to the second receiver.
  std::filesystem::remove(secret);
  const Status failed = notifier.Reload(sources);
  EXPECT_EQ(failed.message(), "读取报警通知签名密钥文件失败: " + secret + ": No such file or directory");
  notifier.Enqueue(1, Message("{\"n\":2}"));
  ASSERT_TRUE(first.WaitFor(2));
  // Arrival at the first receiver shows that the old list is in force, and this signature shows
  // the same for the old secret.
  EXPECT_EQ(first.requests()[1].signature, WebhookSignature("one", "{\"n\":2}"));

  // An empty secret file: not signed.
  std::ofstream(secret) << "";
  // This reload succeeds, so it also takes up the list that the failed one left aside: the third
  // message goes to the second receiver.
  ASSERT_TRUE(notifier.Reload(sources).ok());
  notifier.Enqueue(1, Message("{\"n\":3}"));
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.requests()[0].signature, "");
  ASSERT_TRUE(notifier.WaitIdle(5s));
  // Still two: the third message did not go to the old target as well.
  EXPECT_EQ(first.requests().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(Webhook, RobotsGetTheirOwnBodiesAndTheirRefusalsAreFailures) {
  // Both replies have HTTP status 200; only the errcode in the first body marks it as a refusal,
  // so the notifier has to read the body to know that it must retry.
  WebhookReceiver wecom(WebhookReceiver::Script{{
      {200, R"({"errcode":93000,"errmsg":"invalid webhook url"})"}, {200, R"({"errcode":0,"errmsg":"ok"})"}}});
  WebhookReceiver feishu(WebhookReceiver::Script{{{200, R"({"code":0,"msg":"success"})"}}});
  WebhookReceiver ding(WebhookReceiver::Script{{{200, R"({"errcode":0})"}}});
  // Mixes a comma and a space as separators. The prefix before "+" selects the robot kind and is
  // not part of the stored URL.
  std::vector<WebhookTarget> targets = ParseWebhookList(
      ("wecom+" + wecom.url("/cgi-bin/webhook/send?key=k") + "," + "feishu+" + feishu.url() +
       " dingtalk+" + ding.url())
          .c_str());
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].kind, WebhookKind::kWeCom);
  EXPECT_EQ(targets[0].url, wecom.url("/cgi-bin/webhook/send?key=k"));
  WebhookNotifier notifier(targets, Quick(3));
  notifier.Enqueue(7, WebhookMessage{R"({"event":{}})", "传感器 7: 报警, Y +0.352"});
  ASSERT_TRUE(wecom.WaitFor(2));
  ASSERT_TRUE(notifier.WaitIdle(5s));
  const auto w = wecom.requests();
  ASSERT_EQ(w.size(), 2u);  // the refusal was retried
  // The robot gets the message's text in its own envelope, not the JSON document. DingTalk shares
  // this shape, while Feishu names its fields differently.
  EXPECT_EQ(w[0].body, R"({"msgtype":"text","text":{"content":"传感器 7: 报警, Y +0.352"}})");
  ASSERT_EQ(ding.requests().size(), 1u);
  EXPECT_EQ(ding.requests()[0].body, w[0].body);
  ASSERT_EQ(feishu.requests().size(), 1u);
  EXPECT_EQ(feishu.requests()[0].body,
            R"({"msg_type":"text","content":{"text":"传感器 7: 报警, Y +0.352"}})");
  const WebhookNotifier::Counters c = notifier.GetCounters();
  // One message for three targets counts as three deliveries; the single retry is the refusal by
  // the first robot.
  EXPECT_EQ(c.delivered, 3);
  EXPECT_EQ(c.retries, 1);

  // A robot's answer counts as accepted only with a zero code in the field of its kind, so HTML or
  // JSON without that field is a refusal. For kJson the body does not matter.
  struct Answer {
    WebhookKind kind;
    const char* body;
    bool refused;
  } answers[] = {
      {WebhookKind::kWeCom, R"({"errcode":0,"errmsg":"ok"})", false},
      {WebhookKind::kWeCom, R"({"errcode":40001})", true},
      {WebhookKind::kDingTalk, R"({"errcode":310000,"errmsg":"keywords not in content"})", true},
      {WebhookKind::kFeishu, R"({"code":9499,"msg":"Bad Request"})", true},
      {WebhookKind::kFeishu, R"({"code":0})", false},
      {WebhookKind::kFeishu, "<html>", true},
      {WebhookKind::kWeCom, R"({"ok":true})", true},
      {WebhookKind::kJson, "anything", false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.body);
    EXPECT_EQ(!RobotRefusal(a.kind, a.body).empty(), a.refused);
  }
  // A text beyond the robot's limit is cut on a character boundary.
  std::string longText;
  // Each character takes 3 bytes in UTF-8, so the text is 3000 bytes long.
  for (int i = 0; i < 1000; ++i) longText += "报";
  const std::string body = WebhookBody(WebhookKind::kWeCom, WebhookMessage{"", longText});
  // The parser throws on invalid UTF-8, so a character cut in half would already fail here. The
  // size below is a multiple of 3, as whole characters require.
  const nlohmann::json doc = nlohmann::json::parse(body);
  EXPECT_EQ(doc["text"]["content"].get<std::string>().size(), 2046u);  // 682 characters of 3 bytes
}

TEST(Webhook, TheListTakesHttpUrlsAndHostsHideTheRest) {
  // Spaces, tabs and commas all separate entries, and the empty entry between two commas is
  // ignored. Other schemes are skipped without spoiling the rest, also behind a robot prefix.
  const std::vector<WebhookTarget> parsed =
      ParseWebhookList(" http://a/x, https://b:8443/y?t=1\tftp://c/ file:///etc/passwd,,wecom+ftp://d/");
  EXPECT_THAT(parsed, ElementsAre(Json("http://a/x"), Json("https://b:8443/y?t=1")));
  EXPECT_TRUE(ParseWebhookList(nullptr).empty());
  // Only scheme, host and port remain. User, password, path and query are cut, since webhook URLs
  // often carry their key in the path or query.
  EXPECT_EQ(WebhookHost("https://user:pw@hooks.example:8443/services/T0/B1/secret?x=1"),
            "https://hooks.example:8443");
  EXPECT_EQ(WebhookHost("http://127.0.0.1:9/"), "http://127.0.0.1:9");
}

}  // namespace
