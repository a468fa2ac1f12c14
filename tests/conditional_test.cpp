/*
 * Checks entity tags for HTTP answers in three layers: the hash of a body, the matching of a tag
 * against an If-None-Match field, and the effect of both on answers that pass through
 * Router::Serve. The router tests call Serve directly with a hand-made request and read the
 * response object, so no connection is involved. Streamed handlers count their own calls, which
 * shows whether an answer was held, tagged or made a second time.
 */
#include "conditional.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "router.h"

namespace {

// An empty `ifNoneMatch` adds no header at all, which makes the request unconditional.
HttpRequest Get(std::string target, std::string ifNoneMatch = "") {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  if (!ifNoneMatch.empty()) r.headers.emplace_back("If-None-Match", ifNoneMatch);
  return r;
}

// A streamed answer of `pieces` copies of `piece`; counts how often it is made.
HttpHandler Streamed(std::string piece, size_t pieces, int* made) {
  // The count is of handler calls, not of runs of the stream. Both lambdas copy their captures
  // because the stream is run after the handler has returned; `made` stays a pointer, so the
  // caller's int must outlive the router's use.
  return [=](HttpResponse& w, const HttpRequest&) {
    ++*made;
    w.SetHeader("Content-Type", "application/json");
    w.stream = [=](const BodyWriter& write) {
      for (size_t i = 0; i < pieces; ++i) {
        if (!write(piece)) return false;
      }
      return true;
    };
  };
}

std::string Drain(const HttpResponse& w) {
  if (!w.stream) return w.body;
  std::string out;
  // The writer accepts every piece, so a false result can come only from the stream itself.
  EXPECT_TRUE(w.stream([&](std::string_view p) { out.append(p); return true; }));
  return out;
}

TEST(EntityTag, IsAQuotedHashOfTheBody) {
  // Published values of the hash for short inputs.
  EXPECT_EQ(EntityTag(""), "\"ef46db3751d8e999\"");
  EXPECT_EQ(EntityTag("a"), "\"d24ec4f1a98c6e5b\"");
  EXPECT_EQ(EntityTag("abc"), "\"44bc2cf5ad770999\"");
  // At 39 bytes this is the one known value that fills a 32-byte step, with 7 bytes left for the
  // tail.
  EXPECT_EQ(EntityTag("Nobody inspects the spammish repetition"), "\"fbcea83c8a378bf1\"");
  EXPECT_NE(EntityTag("[1]\n"), EntityTag("[2]\n"));
}

// A body the size of a 500-row answer, with text that repeats as rows do.
std::string RowsLikeBody() {
  std::string body = "[";
  for (int i = 0; body.size() < 47000; ++i) {
    body += "{\"id\":" + std::to_string(1000000 - i) + ",\"sensor_id\":3,\"x\":0.1" +
            std::to_string(i % 10) + ",\"timestamp\":\"2025-01-01T00:00:00Z\"},";
  }
  // Every row ends in a comma; the last one becomes the closing bracket.
  body.back() = ']';
  return body + "\n";
}

TEST(EntityTag, EqualBodiesAgreeAndAnyChangeIsSeen) {
  const std::string body = RowsLikeBody();
  const std::string tag = EntityTag(body);
  EXPECT_EQ(EntityTag(std::string(body)), tag);
  ASSERT_EQ(tag.size(), 18u);
  // The search starts after the opening quote, so the first character that is no hex digit must be
  // the closing quote at index 17: 1 + 16 digits + 1 = 18.
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), 17u);

  // Starting with the unchanged body's tag makes the final count cover collisions with it as well
  // as between two changed bodies. The cost grows with the square of the body's length.
  std::set<std::string> tags{tag};
  // Every byte changed in turn, in the 32-byte steps and in the tail.
  for (size_t at = 0; at < body.size(); ++at) {
    std::string changed = body;
    changed[at] ^= 0x01;
    tags.insert(EntityTag(changed));
  }
  EXPECT_EQ(tags.size(), body.size() + 1);

  // The same bit changed in two 8-byte words: the changes must not cancel.
  for (size_t apart : {8, 16, 32, 64, 4096}) {
    SCOPED_TRACE(apart);
    std::string twice = body;
    // Byte 100 is in the word at 96 to 103. Each distance is a multiple of 8, so the second flip
    // hits the same bit of another word; at 32 it is the same word of the next 32-byte step.
    twice[100] ^= static_cast<char>(0x80);
    twice[100 + apart] ^= static_cast<char>(0x80);
    EXPECT_NE(EntityTag(twice), tag);
  }
  // Two words swapped, and the body cut short at every length of the tail.
  std::string swapped = body;
  std::swap_ranges(swapped.begin() + 64, swapped.begin() + 72, swapped.begin() + 96);
  // The text repeats, so the two words could be equal; the swap would then change nothing and the
  // next check would be meaningless.
  ASSERT_NE(swapped, body);
  EXPECT_NE(EntityTag(swapped), tag);
  std::set<std::string> prefixes;
  for (size_t n = 0; n <= 80; ++n) prefixes.insert(EntityTag(std::string_view(body).substr(0, n)));
  EXPECT_EQ(prefixes.size(), 81u);
  std::string zeros(64, '\0');
  // With nothing but zero bytes, only the length can tell the two inputs apart.
  EXPECT_NE(EntityTag(zeros), EntityTag(zeros.substr(0, 63)));
}

// A weak tag (W/) matches its strong form, * matches any tag, and blanks or tabs around commas are
// skipped. Empty list entries match nothing.
TEST(TagListed, ReadsTheFieldAsAList) {
  const std::string tag = "\"0123456789abcdef\"";
  struct Case {
    const char* field;
    bool listed;
  } cases[] = {
      {"\"0123456789abcdef\"", true},
      {"W/\"0123456789abcdef\"", true},
      {"\"x\", \"0123456789abcdef\"", true},
      {"\"x\" ,\t\"0123456789abcdef\" ", true},
      {"*", true},
      {"\"0123456789abcdee\"", false},
      {"0123456789abcdef", false},  // unquoted is another text
      {"", false},
      {"\"x\",,", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(TagListed(c.field, tag), c.listed);
  }
}

TEST(ApplyEntityTag, BuiltBodyTaggedAndNotSentAgain) {
  Router router;
  router.Handle("/api/x", [](HttpResponse& w, const HttpRequest&) {
    w.SetHeader("Content-Type", "application/json");
    w.body = "[1,2,3]\n";
  });
  HttpRequest first = Get("/api/x");
  HttpResponse a;
  router.Serve(a, first);
  ASSERT_EQ(a.status, 200);
  ASSERT_NE(a.Header("ETag"), nullptr);
  EXPECT_EQ(*a.Header("ETag"), EntityTag("[1,2,3]\n"));
  EXPECT_EQ(a.body, "[1,2,3]\n");

  HttpRequest again = Get("/api/x", "\"other\", " + *a.Header("ETag"));
  HttpResponse b;
  router.Serve(b, again);
  EXPECT_EQ(b.status, 304);
  EXPECT_EQ(b.body, "");
  // The 304 drops the handler's Content-Type along with the body but keeps the tag.
  EXPECT_EQ(b.Header("Content-Type"), nullptr);
  EXPECT_EQ(*b.Header("ETag"), *a.Header("ETag"));

  HttpRequest stale = Get("/api/x", "\"0000000000000000\"");
  HttpResponse c;
  router.Serve(c, stale);
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "[1,2,3]\n");
}

TEST(ApplyEntityTag, OnlySuccessfulReadsOfTheApi) {
  Router router;
  const auto body = [](int status) {
    return [status](HttpResponse& w, const HttpRequest&) {
      w.status = status;
      w.body = "same\n";
    };
  };
  // "/" also answers "/page", which gives the table a successful GET outside /api/.
  router.Handle("/", body(200));
  router.Handle("/api/fail", body(500));
  router.Handle("/api/ok", body(200));
  const std::string tag = EntityTag("same\n");
  struct Case {
    const char* method;
    const char* target;
    int status;
    bool tagged;
  } cases[] = {
      {"GET", "/api/ok", 304, true},   {"HEAD", "/api/ok", 304, true},
      {"POST", "/api/ok", 200, false}, {"PUT", "/api/ok", 200, false},
      {"GET", "/api/fail", 500, false}, {"GET", "/page", 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Every request carries the matching tag, so only method, status and path decide the outcome.
    HttpRequest r = Get(c.target, tag);
    r.method = c.method;
    HttpResponse w;
    router.Serve(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("ETag") != nullptr, c.tagged);
  }
}

TEST(ApplyEntityTag, StreamTaggedOnlyWhenTheRequestIsConditional) {
  int made = 0;
  Router router;
  router.Handle("/api/s", Streamed("{\"a\":1}", 3, &made));

  HttpRequest plain = Get("/api/s");
  HttpResponse a;
  router.Serve(a, plain);
  EXPECT_TRUE(a.stream) << "an unconditional request keeps its stream";
  EXPECT_EQ(a.Header("ETag"), nullptr);
  EXPECT_EQ(Drain(a), "{\"a\":1}{\"a\":1}{\"a\":1}");

  HttpRequest conditional = Get("/api/s", "\"none\"");
  HttpResponse b;
  router.Serve(b, conditional);
  // The tag is a header computed from the whole body, so the stream has been run into `body` and
  // cleared.
  EXPECT_FALSE(b.stream);
  EXPECT_EQ(b.body, "{\"a\":1}{\"a\":1}{\"a\":1}");
  ASSERT_NE(b.Header("ETag"), nullptr);
  EXPECT_EQ(*b.Header("ETag"), EntityTag(b.body));

  HttpRequest same = Get("/api/s", *b.Header("ETag"));
  HttpResponse c;
  router.Serve(c, same);
  EXPECT_EQ(c.status, 304);
  EXPECT_EQ(c.body, "");
  EXPECT_FALSE(c.stream);
  EXPECT_EQ(made, 3) << "each answer made once";
}

TEST(ApplyEntityTag, StreamTooLongToHoldIsMadeAgainUntagged) {
  int made = 0;
  const std::string piece(1000, 'x');
  // One piece more than fits: with a bound of 2500, 2500 / 1000 + 1 = 3 pieces, or 3000 bytes.
  const size_t pieces = kMaxTaggedStream / piece.size() + 1;
  Router router;
  router.Handle("/api/big", Streamed(piece, pieces, &made));
  HttpRequest r = Get("/api/big", "\"none\"");
  HttpResponse w;
  router.Serve(w, r);
  // The first stream was partly consumed before the bound was met, so the handler runs again for a
  // fresh one; the full length drained below shows that nothing is lost.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.route, "/api/big");
  EXPECT_EQ(w.Header("ETag"), nullptr);
  ASSERT_TRUE(w.stream);
  EXPECT_EQ(Drain(w).size(), piece.size() * pieces);

  // Just within the bound it is held and tagged.
  made = 0;
  Router fits;
  fits.Handle("/api/fits", Streamed(piece, kMaxTaggedStream / piece.size(), &made));
  HttpRequest f = Get("/api/fits", "\"none\"");
  HttpResponse v;
  fits.Serve(v, f);
  EXPECT_EQ(made, 1);
  EXPECT_NE(v.Header("ETag"), nullptr);
}

TEST(ApplyEntityTag, BrokenStreamStaysBroken) {
  Router router;
  router.Handle("/api/broken", [](HttpResponse& w, const HttpRequest&) {
    // Sends one piece, then reports failure even though the write succeeded. The fragment must not
    // be tagged or passed off as a complete body.
    w.stream = [](const BodyWriter& write) { return write("[1,") && false; };
  });
  HttpRequest r = Get("/api/broken", "\"none\"");
  HttpResponse w;
  router.Serve(w, r);
  ASSERT_TRUE(w.stream);
  EXPECT_EQ(w.Header("ETag"), nullptr);
  EXPECT_FALSE(w.stream([](std::string_view) { return true; }));
}

}  // namespace
