/*
 * Tests request routing from the bottom up: path cleaning, target parsing, path escaping and query
 * decoding each have their own table of cases, then Router::Serve is driven with whole requests
 * that pass through them. The routing tests share the global lastRoute, which the stub handlers
 * write. Each case clears it before calling Serve, so the name left by an earlier case can't
 * satisfy a later check, and an empty name shows that no handler ran.
 */
#include "router.h"

#include <gtest/gtest.h>

#include "status_matchers.h"

namespace {

// A trailing slash survives cleaning, so "/a/./" becomes "/a/" while "/a/." becomes "/a". A ".."
// with nothing left to remove is dropped at the root, "..." is an ordinary name, and a missing
// leading slash is added.
TEST(CleanPath, Table) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/data", "/api/data"},
      {"/api/data/", "/api/data/"},
      {"//api/data", "/api/data"},
      {"/api//data", "/api/data"},
      {"/api/data//", "/api/data/"},
      {"//", "/"},
      {"/./", "/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/../../a/../../b/", "/b/"},
      {"/...", "/..."},
      {"/.a/b.", "/.a/b."},
      {"a/b", "/a/b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(CleanPath(row.in), row.want);
  }
}

// The target is split at the first '?', so "/x?a?b" keeps "a?b" as its query. Percent-decoding
// touches only path: rawPath and rawQuery keep their escapes, and '+' in a path stays a plus. An
// absolute URL without a path yields an empty path, not "/".
TEST(RequestTarget, OriginAndAbsoluteForms) {
  struct Row {
    const char* target;
    const char* rawPath;
    const char* path;
    const char* rawQuery;
  };
  const Row rows[] = {
      {"/api/data?sensor_id=7&limit=%2B5", "/api/data", "/api/data", "sensor_id=7&limit=%2B5"},
      {"/api/%64ata", "/api/%64ata", "/api/data", ""},
      {"/a%2Fb+c", "/a%2Fb+c", "/a/b+c", ""},
      {"/x?", "/x", "/x", ""},
      {"/x?a?b", "/x", "/x", "a?b"},
      {"http://h/abs?q=1", "/abs", "/abs", "q=1"},
      {"http://h:8080", "", "", ""},
      {"https://h?q", "", "", "q"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    Result<RequestTarget> t = ParseRequestTarget(row.target);
    // Stops the test here on a refusal, because the lines below dereference the result.
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->rawPath, row.rawPath);
    EXPECT_EQ(t->path, row.path);
    EXPECT_EQ(t->rawQuery, row.rawQuery);
  }
  // An escape needs two hex digits, so "%zz", "%4" and a lone "%" each refuse the whole target. A
  // scheme may not begin with a digit.
  for (const char* bad : {"*", "", "example.com:443", "/a%zz", "/a%4", "/%", "1http://h/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequestTarget(bad).ok());
  }
}

// Escaping works byte by byte, so one Chinese character becomes three escapes. '%' is itself
// encoded, which means the input must be a decoded path; an already escaped one would be escaped
// twice.
TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  EXPECT_EQ(EscapePath("/api/data"), "/api/data");
  EXPECT_EQ(EscapePath("/a b/c?d#e%f"), "/a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(EscapePath("/\r\n/x"), "/%0D%0A/x");
  EXPECT_EQ(EscapePath("/中"), "/%E4%B8%AD");
  EXPECT_EQ(EscapePath("/-._~$&+,:;=@"), "/-._~$&+,:;=@");
}

// A pair with a bad escape or a semicolon is dropped by itself and the rest of the query still
// counts: "limit=5;x=1&limit=7" gives "7". The first pair that decodes wins even when its value is
// empty. Get returns an empty text for a missing name, so only Has tells the two apart.
TEST(DecodeQuery, FormDecoding) {
  struct Row {
    const char* query;
    const char* name;
    bool present;
    const char* value;
  };
  const Row rows[] = {
      {"limit=+5", "limit", true, " 5"},
      {"limit=%2B5", "limit", true, "+5"},
      {"limit=5;x=1&limit=7", "limit", true, "7"},
      {"a=%zz&limit=9", "limit", true, "9"},
      {"limit=%4", "limit", false, ""},
      {"limit=%zz&limit=3", "limit", true, "3"},
      {"limit=1&limit=2", "limit", true, "1"},
      {"limit=&limit=2", "limit", true, ""},
      {"limit", "limit", true, ""},
      {"&&limit=3&", "limit", true, "3"},
      {"li%6Dit=4", "limit", true, "4"},
      {"lim+it=4", "lim it", true, "4"},
      {"a=b=c", "a", true, "b=c"},
      {"sensor_id=%E4%B8%AD", "sensor_id", true, "中"},
      {"sensor_id=a%26b&x=1", "sensor_id", true, "a&b"},
      {"=5", "", true, "5"},
      {"LIMIT=5", "limit", false, ""},
      {"", "limit", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    QueryValues q = DecodeQuery(row.query);
    EXPECT_EQ(q.Has(row.name), row.present);
    EXPECT_EQ(q.Get(row.name), row.value);
  }
}

// Many distinct names before the wanted one, and repeats of it after: the
// first value still wins, and every name is found.
TEST(DecodeQuery, FirstValueRuleOverManyDistinctNames) {
  std::string query;
  for (int i = 0; i < 100000; ++i) query += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
  // The broken limit pair is skipped, which makes 7 the first value. The late p5 must not replace
  // the "5" stored by the loop.
  query += "limit=%zz&limit=7&limit=8&p5=late";
  QueryValues q = DecodeQuery(query);
  EXPECT_EQ(q.Get("limit"), "7");
  EXPECT_EQ(q.Get("p0"), "0");
  EXPECT_EQ(q.Get("p5"), "5");
  EXPECT_EQ(q.Get("p99999"), "99999");
  EXPECT_FALSE(q.Has("p100000"));
}

// Handlers that record which route answered.
std::string lastRoute;
void Index(HttpResponse& w, const HttpRequest&) { lastRoute = "index", w.body = "page"; }
void Data(HttpResponse&, const HttpRequest&) { lastRoute = "data"; }
void Sensors(HttpResponse&, const HttpRequest&) { lastRoute = "sensors"; }

// "/" is the fallback for whatever equals neither of the two longer paths exactly; "/api/data/"
// and "/api/data/x" therefore both reach Index.
Router TestRouter() {
  Router r;
  r.Handle("/", Index);
  r.Handle("/api/data", Data);
  r.Handle("/api/sensors", Sensors);
  return r;
}

HttpRequest Request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The method plays no part in the choice and case matters. "%64" is decoded before matching and
// reaches Data, but an escaped slash doesn't act as a separator, so "/api%2Fdata" falls to Index.
// "%3F" becomes part of the path and doesn't start a query.
TEST(Router, ExactPathsAndTheCatchAll) {
  const Router router = TestRouter();
  struct Row {
    const char* method;
    const char* target;
    const char* route;
  };
  const Row rows[] = {
      {"GET", "/api/data", "data"},
      {"GET", "/api/data?sensor_id=7", "data"},
      {"POST", "/api/data", "data"},
      {"DELETE", "/api/sensors", "sensors"},
      {"GET", "/api/%64ata", "data"},
      {"GET", "/api/data%3F", "index"},
      {"GET", "/api%2Fdata", "index"},
      {"GET", "http://example.com/api/data?x=1", "data"},
      {"GET", "/", "index"},
      {"GET", "/api/data/", "index"},
      {"GET", "/api/data/x", "index"},
      {"GET", "/API/DATA", "index"},
      {"GET", "/Api/data", "index"},
      {"GET", "/api", "index"},
      {"GET", "/favicon.ico", "index"},
      {"PUT", "/anything", "index"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    lastRoute.clear();
    HttpResponse w;
    HttpRequest r = Request(row.method, row.target);
    router.Serve(w, r);
    EXPECT_EQ(lastRoute, row.route);
    EXPECT_EQ(w.status, 200);
  }
}

// The decoded path is cleaned and then escaped again for Location, while the query is carried over
// unchanged. "/a%2F%2Fb" decodes to "/a//b", cleans to "/a/b" and redirects there. Escaping again
// turns a decoded CR LF back into "%0D%0A", so it can't split the header.
TEST(Router, UncleanPathsRedirectWithTheQuery) {
  const Router router = TestRouter();
  struct Row {
    const char* target;
    const char* location;
  };
  const Row rows[] = {
      {"//api/data?sensor_id=7&limit=5", "/api/data?sensor_id=7&limit=5"},
      {"//api/data", "/api/data"},
      {"/api//data/", "/api/data/"},
      {"/api/./data", "/api/data"},
      {"/x/../api/sensors?a=%20", "/api/sensors?a=%20"},
      {"/a%2F%2Fb", "/a/b"},
      {"/%2e%2e/api/data", "/api/data"},
      {"/a%20b//c", "/a%20b/c"},
      {"/%0d%0a//x", "/%0D%0A/x"},
      {"http://h", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    lastRoute.clear();
    HttpResponse w;
    HttpRequest r = Request("GET", row.target);
    router.Serve(w, r);
    EXPECT_EQ(lastRoute, "");
    EXPECT_EQ(w.status, 301);
    // Header gives a pointer, so its presence is asserted before the next line dereferences it.
    ASSERT_NE(w.Header("Location"), nullptr);
    EXPECT_EQ(*w.Header("Location"), row.location);
  }
}

TEST(Router, TargetsThatAreNotPathsAreBadRequests) {
  const Router router = TestRouter();
  for (const char* target : {"*", "example.com:443", "/a%zz"}) {
    SCOPED_TRACE(target);
    lastRoute.clear();
    HttpResponse w;
    HttpRequest r = Request("OPTIONS", target);
    router.Serve(w, r);
    EXPECT_EQ(lastRoute, "");
    EXPECT_EQ(w.status, 400);
  }
}

}  // namespace
