/*
 * Calls handleIndex directly, without a server, and checks the status, body, headers and log lines
 * that come out for a given templates/index.html. The fixture moves the process into an empty
 * temporary directory, so a test decides what the handler finds there: WriteTemplate puts the file
 * in place, Serve builds the request and collects response and log, and ExpectError checks the
 * form of a failure. Working directory and standard error belong to the whole process, so these
 * tests must not run side by side in threads.
 */
#include "dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs each test in a fresh working directory and captures the default
// logger, which writes to standard error in unit tests.
class HandleIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "vantrel-dashboard-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The log holds the template's absolute path. Resolving symbolic links here lets dir_ match it
    // even where the temporary directory is itself reached through a link.
    dir_ = fs::canonical(pattern);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory before deleting it. The two calls with ec report trouble there instead
    // of throwing, so a test that never made a templates directory still ends cleanly. Owner
    // rights are added first because remove_all must be able to list and change that directory.
    fs::current_path(previous_);
    std::error_code ec;
    fs::permissions(dir_ / "templates", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  void WriteTemplate(const std::string& text) {
    fs::create_directories(dir_ / "templates");
    // Binary mode keeps line ends as written, which the byte comparisons need. The stream is a
    // temporary, closed at the end of this statement, so the text is on disk before the next
    // Serve.
    std::ofstream(dir_ / "templates" / "index.html", std::ios::binary | std::ios::trunc) << text;
  }

  struct Served {
    HttpResponse response;
    std::string log;
  };
  static Served Serve(const std::string& method, const std::string& target) {
    HttpRequest r;
    r.method = method;
    r.target = target;
    // Splits at the first question mark: "/?sensor_id=7" gives path "/" and query "sensor_id=7".
    // Without one, q is npos, the path is the whole target and the query stays empty.
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
    Served s;
    ::testing::internal::CaptureStderr();
    handleIndex(s.response, r);
    // Ends the capture begun above. A capture must be closed before the next one starts, so each
    // call gets only its own log lines.
    s.log = ::testing::internal::GetCapturedStderr();
    return s;
  }

  static void ExpectError(const Served& s, int status, const std::string& message) {
    EXPECT_EQ(s.response.status, status);
    EXPECT_EQ(s.response.body, message + "\n");
    // Guards the dereference on the next line. In a helper, a failed ASSERT leaves only the
    // helper, and the calling test goes on.
    ASSERT_NE(s.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*s.response.Header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(s.response.Header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*s.response.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(s.log, Not(HasSubstr("模板渲染完成")));
  }

  fs::path previous_;
  fs::path dir_;
};

TEST_F(HandleIndexTest, ServesThePageForEveryPathAndMethod) {
  // Holds single and closing braces but no opening pair, so the template engine finds no tag and
  // must return it unchanged, CRLF included.
  const std::string page = "<!DOCTYPE html>\r\n<html><body>斜侧仪 {a:{b:1}} }}</body></html>\n";
  WriteTemplate(page);
  const struct {
    const char* method;
    const char* target;
    const char* loggedPath;
  } rows[] = {
      {"GET", "/", "/"},
      {"GET", "/favicon.ico", "/favicon.ico"},
      {"GET", "/api/data/", "/api/data/"},
      {"GET", "/API/DATA", "/API/DATA"},
      {"POST", "/", "/"},
      {"DELETE", "/x", "/x"},
      {"GET", "/?sensor_id=7", "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    Served s = Serve(row.method, row.target);
    EXPECT_EQ(s.response.status, 200);
    EXPECT_EQ(s.response.body, page);
    ASSERT_NE(s.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*s.response.Header("Content-Type"), "text/html; charset=utf-8");
    // The request line, the load and the end of rendering, in this order.
    const size_t request = s.log.find(std::string(" 接收到主页请求: ") + row.loggedPath + "\n");
    const size_t loaded = s.log.find(" 模板加载成功，开始渲染\n");
    const size_t done = s.log.find(" 模板渲染完成\n");
    // These checks carry the order checks below: npos is the largest size_t, so a missing later
    // line would otherwise still count as coming after the earlier one.
    EXPECT_NE(request, std::string::npos) << s.log;
    EXPECT_NE(loaded, std::string::npos) << s.log;
    EXPECT_NE(done, std::string::npos) << s.log;
    EXPECT_LT(request, loaded);
    EXPECT_LT(loaded, done);
    EXPECT_THAT(s.log, Not(HasSubstr("sensor_id")));
    EXPECT_THAT(s.log, Not(HasSubstr("错误")));
  }
}

TEST_F(HandleIndexTest, ShowsAnEditAtTheNextRequestAndRecoversFromFailures) {
  WriteTemplate("<html><body>one</body></html>");
  EXPECT_EQ(Serve("GET", "/").response.body, "<html><body>one</body></html>");
  WriteTemplate("<html><body>two</body></html>");
  EXPECT_EQ(Serve("GET", "/").response.body, "<html><body>two</body></html>");
  // A section that is opened and never closed fails in parsing. Together with the missing file
  // below it shows that neither kind of failure sticks once a good template is back.
  WriteTemplate("{{#broken}}");
  EXPECT_EQ(Serve("GET", "/").response.status, 500);
  fs::remove(dir_ / "templates" / "index.html");
  EXPECT_EQ(Serve("GET", "/").response.status, 500);
  WriteTemplate("<html><body>three</body></html>");
  Served s = Serve("GET", "/");
  EXPECT_EQ(s.response.status, 200);
  EXPECT_EQ(s.response.body, "<html><body>three</body></html>");
}

TEST_F(HandleIndexTest, MissingTemplateNamesTheAbsolutePath) {
  const std::string absPath = (dir_ / "templates" / "index.html").string();
  {
    SCOPED_TRACE("no templates directory");
    Served s = Serve("GET", "/");
    ExpectError(s, 500, "模板文件不存在");
    EXPECT_THAT(s.log, HasSubstr(" 错误: 模板文件不存在: " + absPath + "\n"));
    EXPECT_THAT(s.log, HasSubstr(" 接收到主页请求: /\n"));
  }
  {
    SCOPED_TRACE("templates directory without the file");
    fs::create_directories(dir_ / "templates");
    Served s = Serve("GET", "/other");
    ExpectError(s, 500, "模板文件不存在");
    EXPECT_THAT(s.log, HasSubstr(" 错误: 模板文件不存在: " + absPath + "\n"));
    EXPECT_THAT(s.log, Not(HasSubstr("模板加载成功")));
  }
}

TEST_F(HandleIndexTest, UnreadableTemplateGivesTheReadError) {
  {
    SCOPED_TRACE("template is a directory");
    // A directory in the file's place can be opened for reading, but reading from it fails, which
    // is why the expected message says "read" and not "open".
    fs::create_directories(dir_ / "templates" / "index.html");
    Served s = Serve("GET", "/");
    ExpectError(s, 500, "无法加载模板：read templates/index.html: Is a directory");
    EXPECT_THAT(s.log, HasSubstr(" 错误: 无法解析模板: read templates/index.html: Is a directory\n"));
    EXPECT_THAT(s.log, Not(HasSubstr("模板加载成功")));
    fs::remove(dir_ / "templates" / "index.html");
  }
  {
    SCOPED_TRACE("templates is a file");
    fs::remove_all(dir_ / "templates");
    // With a plain file where the directory should be, the path lookup fails as "Not a directory".
    // That counts as a load error, not as a missing template.
    std::ofstream(dir_ / "templates") << "x";
    Served s = Serve("GET", "/");
    ExpectError(s, 500, "无法加载模板：open templates/index.html: Not a directory");
    EXPECT_THAT(s.log, HasSubstr(" 错误: 无法解析模板: open templates/index.html: Not a directory\n"));
    // Clears the name so that WriteTemplate can create the directory again.
    fs::remove(dir_ / "templates");
  }
  if (geteuid() != 0) {  // root reads the file whatever its mode
    SCOPED_TRACE("no read permission");
    WriteTemplate("<html>");
    // Only the file loses its rights. Deleting it depends on the directory's rights, so TearDown
    // can still remove it.
    fs::permissions(dir_ / "templates" / "index.html", fs::perms::none);
    Served s = Serve("GET", "/");
    ExpectError(s, 500, "无法加载模板：open templates/index.html: Permission denied");
  }
}

TEST_F(HandleIndexTest, MalformedTemplateGivesTheParserMessage) {
  const struct {
    const char* text;
    // The number is the zero-based offset of the tag at fault. "<html>" fills 0 to 5, so its tag
    // is at 6; "<script>" takes 8 characters and "if (a == '" another 10, which puts the last one
    // at 18.
    const char* message;
  } rows[] = {
      {"<html>{{#items}}\n<p>", "Unclosed section \"items\" at 6"},
      {"<html>{{/items}}", "Unopened section \"items\" at 6"},
      {"<script>if (a == '{{') {}</script>", "Unclosed tag at 18"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    WriteTemplate(row.text);
    Served s = Serve("GET", "/");
    ExpectError(s, 500, std::string("无法加载模板：") + row.message);
    EXPECT_THAT(s.log, HasSubstr(std::string(" 错误: 无法解析模板: ") + row.message + "\n"));
    EXPECT_THAT(s.log, Not(HasSubstr("模板加载成功")));
  }
}

TEST_F(HandleIndexTest, ContentTypeIsSniffedFromTheRenderedPage) {
  // Text and body differ where the template holds tags. The delimiter change in the second row
  // leaves "{{ a }}" as plain text, and {{nothing}} renders to nothing, so the page starts with
  // "<html>". Sniffing the template instead of the result would see "{{" first and miss the HTML.
  // An empty template is still a valid page with status 200.
  const struct {
    const char* text;
    const char* body;
    const char* type;
  } rows[] = {
      {"\n\n  <html><body></body></html>", "\n\n  <html><body></body></html>", "text/html; charset=utf-8"},
      {"{{=<% %>=}}<!DOCTYPE html><script>x={{ a }}</script>",
       "<!DOCTYPE html><script>x={{ a }}</script>", "text/html; charset=utf-8"},
      {"{{nothing}}<html>", "<html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"<section>斜侧仪</section>", "<section>斜侧仪</section>", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "%PDF-1.4", "application/pdf"},
      {"", "", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    WriteTemplate(row.text);
    Served s = Serve("GET", "/");
    EXPECT_EQ(s.response.status, 200);
    EXPECT_EQ(s.response.body, row.body);
    ASSERT_NE(s.response.Header("Content-Type"), nullptr);
    EXPECT_EQ(*s.response.Header("Content-Type"), row.type);
  }
}

TEST_F(HandleIndexTest, ShippedPageComesOutByteForByte) {
  // SetUp has already changed the working directory, so the shipped page is reached through the
  // source directory macro.
  const std::string page = ReadFile(std::string(VANTREL_SOURCE_DIR) + "/templates/index.html");
  ASSERT_FALSE(page.empty());
  WriteTemplate(page);
  Served s = Serve("GET", "/");
  EXPECT_EQ(s.response.status, 200);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole page twice.
  EXPECT_TRUE(s.response.body == page) << "the page holds a template tag";
  ASSERT_NE(s.response.Header("Content-Type"), nullptr);
  EXPECT_EQ(*s.response.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(s.log, EndsWith("模板渲染完成\n"));
}

}  // namespace
