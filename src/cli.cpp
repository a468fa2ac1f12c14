/*
 * Turns the arguments into a CommandLine value and builds the help text, leaving printing and
 * exiting to the caller. One constant table feeds both Settings() and --help, so the two list the
 * same rows in the same order. The defaults in it are display text: no environment variable is
 * read here, so editing a row's text changes just what is listed.
 */
#include "cli.h"

#include <algorithm>

#include "db_settings.h"

#ifndef VANTREL_VERSION
#error "VANTREL_VERSION must be defined by the build"
#endif

std::string_view Version() { return VANTREL_VERSION; }

namespace {

// To add a setting: a row here (the order is --help's) and a row in the
// README's configuration table.
constexpr Setting kSettings[] = {
    {"VANTREL_DB_HOST", store::kDefaultHost, "数据库主机 (始终经 TCP 连接)"},
    {"VANTREL_DB_PORT", store::kDefaultPort, "数据库端口"},
    {"VANTREL_DB_USER", store::kDefaultUser, "数据库用户名"},
    {"VANTREL_DB_PASSWORD", "(无)", "数据库密码"},
    {"VANTREL_DB_PASSWORD_FILE", "(无)", "存放数据库密码的文件; 未设置 VANTREL_DB_PASSWORD 时使用"},
    {"VANTREL_DB_NAME", store::kDefaultDatabase, "数据库名"},
    {"VANTREL_ADMIN_TOKEN_FILE", "(无)",
     "存放管理令牌的文件 (每行 名称:令牌, 或一个令牌); 未设置时传感器设置和报警确认为只读"},
    {"VANTREL_ALERT_WEBHOOKS", "(无)",
     "报警状态变化时接收 POST 的 URL (http:// 或 https://, 可加 wecom+、dingtalk+ 或 feishu+, "
     "以逗号或空格分隔)"},
    {"VANTREL_ALERT_WEBHOOKS_FILE", "(无)",
     "存放报警通知 URL 的文件 (每行一个, 写法同上, # 开头的行为注释), SIGHUP 时重新读取; "
     "不能与 VANTREL_ALERT_WEBHOOKS 同时设置"},
    {"VANTREL_ALERT_WEBHOOK_SECRET_FILE", "(无)",
     "存放报警通知签名密钥的文件; 设置时每个通知带 X-Vantrel-Signature (HMAC-SHA256), "
     "SIGHUP 时重新读取"},
    {"VANTREL_SPOOL_DIR", "spool", "暂存文件 readings.spool 所在的目录, 不存在时创建"},
    {"VANTREL_SPOOL_MAX_BYTES", "(无)", "暂存文件的最大字节数 (每条读数 64 字节); 未设置或为 0 时不限"},
    {"VANTREL_HTTP_MAX_CONNECTIONS", "打开文件数上限的四分之一 (16 至 1024)",
     "同时服务的HTTP连接数; 满时新连接替换等待最久的连接, 全都在忙时回应503"},
    {"VANTREL_HTTP_IDLE_TIMEOUT", "300", "HTTP连接空闲 (未开始请求) 多少秒后关闭"},
    {"VANTREL_HTTP_HEADER_TIMEOUT", "60", "请求头须在多少秒内到齐, 否则回应408并关闭"},
    {"VANTREL_HTTP_MIN_BODY_RATE", "102",
     "请求体每秒至少多少字节 (按 10 秒平均), 更慢则回应408并关闭; 0 为不限"},
    {"VANTREL_HTTP_PROBE_RESERVE", "4",
     "连接数上限之外为 /healthz 和 /metrics 保留的连接数; 其他路径在这些位置上回应503"},
    {"VANTREL_HEAVY_READS", "读查询可用连接数的一半 (连接池10个中读查询最多用5个, 即2)",
     "同时执行的重型查询数 (长时段曲线, 超过一页的 /api/data, 大量客户端, 报警记录)"},
    {"VANTREL_HEAVY_READ_WAIT", "2",
     "重型查询最多排队等待多少秒, 之后回应503 \"服务器繁忙，请稍后重试\""},
    {"VANTREL_REGISTRY_MAX_ENTRIES", "100000",
     "设备登记表最多保留的条目数; 满时移除断开连接最久的条目 (连接中的条目不移除)"},
    {"VANTREL_HTTP_LISTEN", ":10001",
     "HTTP 端口的监听地址: HOST:PORT, [IPV6]:PORT 或 :PORT (所有地址)"},
    {"VANTREL_TCP_LISTEN", ":10002", "设备 TCP 端口的监听地址, 写法同上"},
    {"VANTREL_HTTP_TLS_CERT_FILE", "(无)",
     "HTTPS 证书链文件 (PEM, 服务器证书在前); 与 VANTREL_HTTP_TLS_KEY_FILE 一起设置时 HTTP 端口只接受 HTTPS"},
    {"VANTREL_HTTP_TLS_KEY_FILE", "(无)", "HTTPS 私钥文件 (PEM)"},
    {"VANTREL_LOG_STDOUT", "all",
     "哪些日志行同时输出到标准输出: all (全部), server (不含设备原始数据), none (无)"},
};

std::string Usage() { return "用法: vantrel-server [--help | --version]\n"; }

// Each setting takes two lines: its name and default, then its meaning indented to the column
// where the default began.
std::string Help() {
  std::string h = Usage();
  h += "\nVantrel 斜侧仪监控系统服务器。设置均取自环境变量:\n\n";
  size_t column = 30;  // wider than the longest name
  // The starting width is a minimum. VANTREL_ALERT_WEBHOOK_SECRET_FILE has 33 characters, so the
  // column becomes 35.
  for (const Setting& r : kSettings) column = std::max(column, r.name.size() + 2);
  for (const Setting& r : kSettings) {
    h += "  ";
    h += r.name;
    // Cannot wrap below zero, since the column is at least two wider than any name;
    // VANTREL_DB_HOST (15 characters) gets 20 spaces.
    h += std::string(column - r.name.size(), ' ');
    h += "默认 ";
    h += r.fallback;
    h += "\n  ";
    h += std::string(column, ' ');
    h += r.meaning;
    h += '\n';
  }
  h +=
      "\nHTTP 端口 (默认 10001) 提供仪表盘, /api/..., /healthz 和 /metrics; 设备使用 TCP 端口\n"
      "(默认 10002)。固定设置: 工作目录下的 logs/ (日志) 和 templates/index.html (页面模板)。\n"
      "SIGHUP 重新打开日志文件并重新加载可更改的设置; SIGTERM 平稳停止服务。\n";
  return h;
}

}  // namespace

// The span points into a table with static storage, so it stays valid for the life of the process.
std::span<const Setting> Settings() { return kSettings; }

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine c;
  // Returns before argv[1] is touched, so an argc of 0 is accepted too.
  if (argc <= 1) return c;
  c.run = false;
  const std::string_view arg = argv[1];
  // Either option must stand alone: `--help --version` makes argc 3 and ends in the usage error,
  // which quotes just the first argument.
  if (argc == 2 && (arg == "--version" || arg == "-V")) {
    c.out = "vantrel-server " + std::string(Version()) + "\n";
  } else if (argc == 2 && (arg == "--help" || arg == "-h")) {
    c.out = Help();
  } else {
    c.exitStatus = 2;
    c.err = "vantrel-server: 无法识别的参数: " + std::string(arg) + "\n" + Usage();
  }
  return c;
}
