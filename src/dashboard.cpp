#include "dashboard.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <kainjow/mustache.hpp>

#include "content_sniff.h"
#include "logger.h"
#include "status.h"
#include "unique_fd.h"

namespace {

constexpr const char* kTemplatePath = "templates/index.html";

// The working directory joined with the template path; empty when the working
// directory cannot be determined.
std::string AbsoluteTemplatePath() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return cwd.string() + "/" + kTemplatePath;
}

// True only when the file (or a directory on its way) is missing; any other
// outcome, also a failed test, lets the read report what is wrong.
bool TemplateMissing() {
  struct stat st;
  return ::stat(kTemplatePath, &st) != 0 && errno == ENOENT;
}

Result<std::string> ReadTemplate() {
  UniqueFd fd(::open(kTemplatePath, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Status::FromErrno(std::string("open ") + kTemplatePath, errno);
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno(std::string("read ") + kTemplatePath, errno);
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

void handleIndex(HttpResponse& w, const HttpRequest& r) {
  DefaultLogger.Printf("接收到主页请求: %s", EscapeForLog(r.path));

  const std::string absPath = AbsoluteTemplatePath();
  if (TemplateMissing()) {
    DefaultLogger.Printf("错误: 模板文件不存在: %s", absPath);
    WriteError(w, 500, "模板文件不存在");
    return;
  }

  Result<std::string> text = ReadTemplate();
  if (!text.ok()) {
    DefaultLogger.Printf("错误: 无法解析模板: %v", text.status());
    WriteError(w, 500, "无法加载模板：" + text.status().message());
    return;
  }
  kainjow::mustache::mustache tmpl(text.value());
  if (!tmpl.is_valid()) {
    DefaultLogger.Printf("错误: 无法解析模板: %v", tmpl.error_message());
    WriteError(w, 500, "无法加载模板：" + tmpl.error_message());
    return;
  }
  DefaultLogger.Println("模板加载成功，开始渲染");

  // The page goes into the body as the engine produces it. Its type is what
  // its first bytes say, fixed by whatever was written, also when rendering
  // stops part-way.
  w.body.clear();
  tmpl.render(kainjow::mustache::data(), [&w](const std::string& part) { w.body += part; });
  const bool begun = !w.body.empty();
  if (begun || tmpl.is_valid()) w.SetHeader("Content-Type", SniffContentType(w.body));
  if (!tmpl.is_valid()) {
    DefaultLogger.Printf("错误: 渲染模板出错: %v", tmpl.error_message());
    WriteError(w, 500, "渲染模板出错：" + tmpl.error_message(), begun);
    return;
  }
  DefaultLogger.Println("模板渲染完成");
}
