/*
 * Gathers the database connection settings through a lookup function the caller supplies, and
 * words the store's failures. LoadSettings falls back to defaults for user, host, port and
 * database name, but returns an error when no password source is set. FailureContextOf repeats its
 * password lookup to name the source, so the order of the two variables must stay the same in
 * both. DescribeFailure joins that context to the client's message.
 */
#include "db_settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>

#include "db_hosts.h"
#include "logger.h"

namespace store {

namespace {

struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(FILE* f) const { fclose(f); }
};

std::string EnvOr(const std::function<const char*(const char*)>& getenv, const char* name,
                  const char* fallback) {
  const char* v = getenv(name);
  // A variable set to the empty string counts as unset and gives the fallback.
  return v && *v ? v : fallback;
}

void WarnIfReadableByOthers(const std::string& path, std::string_view what, FILE* f) {
  struct stat st {};
  // fstat looks at the open file, so the mode belongs to what is being read even if the path is
  // replaced meanwhile. If it fails, only the warning is lost.
  if (fstat(fileno(f), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  Logger.Printf("警告: %s %s 的权限为 %s，组或其他用户可以读取它", what, path, mode);
}

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path, std::string_view what,
                                   size_t maxBytes) {
  const std::string context = "读取" + std::string(what) + "失败: ";
  std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
  if (!f) return Status::FromErrno(path, errno).Wrap(context);
  WarnIfReadableByOthers(path, what, f.get());
  std::string content;
  char buf[4096];
  size_t n;
  // The limit is tested before a read, not inside it: with maxBytes 5000 and full reads, 4096
  // bytes still allow a second read, and content ends at 8192.
  while ((maxBytes == 0 || content.size() < maxBytes) &&
         (n = fread(buf, 1, sizeof buf, f.get())) > 0) {
    content.append(buf, n);
  }
  if (ferror(f.get())) return Status::FromErrno(path, errno).Wrap(context);
  // "pw\r\n" keeps its carriage return, and "pw\n\n" keeps one line feed.
  if (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

Result<PoolOptions> LoadSettings(const std::function<const char*(const char*)>& getenv) {
  PoolOptions o;
  o.user = EnvOr(getenv, "VANTREL_DB_USER", kDefaultUser);
  o.host = EnvOr(getenv, "VANTREL_DB_HOST", kDefaultHost);
  o.database = EnvOr(getenv, "VANTREL_DB_NAME", kDefaultDatabase);
  const std::string port = EnvOr(getenv, "VANTREL_DB_PORT", kDefaultPort);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character it can't use, so the end test is what rejects "3306x".
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Status::Error("VANTREL_DB_PORT 不是有效的端口号: \"" + port + "\"");
  }
  o.port = value;
  // Parsed only to reject a bad host list early; the settings keep the text itself.
  if (Result<DbHosts> hosts = DbHosts::Parse(o.host, o.port); !hosts.ok()) return hosts.status();
  // Unlike EnvOr, this takes a variable that is set but empty: the password is then empty and the
  // file is not read.
  if (const char* password = getenv("VANTREL_DB_PASSWORD")) {
    o.password = password;
  } else if (const char* file = getenv("VANTREL_DB_PASSWORD_FILE")) {
    Result<std::string> content = ReadSecretFile(file, "数据库密码文件");
    if (!content.ok()) return content.status();
    o.password = std::move(content.value());
  } else {
    return Status::Error(
        "未配置数据库密码: 请设置环境变量 VANTREL_DB_PASSWORD 或 VANTREL_DB_PASSWORD_FILE");
  }
  return o;
}

FailureContext FailureContextOf(const PoolOptions& options,
                                const std::function<const char*(const char*)>& getenv) {
  FailureContext c;
  c.host = options.host;
  c.port = options.port;
  c.database = options.database;
  if (getenv("VANTREL_DB_PASSWORD")) {
    c.passwordSource = "环境变量 VANTREL_DB_PASSWORD";
  } else if (const char* file = getenv("VANTREL_DB_PASSWORD_FILE")) {
    c.passwordSource = std::string("文件 ") + file + " (VANTREL_DB_PASSWORD_FILE)";
  }
  return c;
}

std::string DescribeFailure(std::string_view message, const FailureContext& c) {
  // Every host entry with its port ("[v6]:port" for IPv6).
  Result<DbHosts> hosts = DbHosts::Parse(c.host, c.port);
  // A host list that does not parse still yields an address, as plain host:port.
  const std::string server =
      "数据库服务器 " + (hosts.ok() ? hosts->DescribeAll() : c.host + ":" + std::to_string(c.port));
  const std::string msg(message);
  if (msg.rfind("Unknown database ", 0) == 0) {
    return "数据库 \"" + c.database + "\" 不存在 (" + server + "): " + msg;
  }
  // The login worked, but this user may not use the database, and the server
  // does not tell such a user whether it exists.
  if (msg.rfind("Access denied for user ", 0) == 0 &&
      msg.find(" to database '") != std::string::npos) {
    return "数据库 \"" + c.database + "\" 不存在或此用户无权访问 (" + server + "): " + msg;
  }
  // Denied databases share this prefix, so their test has to come first.
  if (msg.rfind("Access denied for user ", 0) == 0 && !c.passwordSource.empty()) {
    return msg + " (" + server + "; 密码取自" + c.passwordSource + ")";
  }
  return msg + " (" + server + ")";
}

}  // namespace store
