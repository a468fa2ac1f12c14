// Logging calls whose format does not fit their arguments, one per case: each
// must stop the compiler with the check's name in the error. Built by the
// tests in tests/CMakeLists.txt (one compile per case); without a case this
// file holds the same calls corrected, which must build.
#include "logger.h"

#include <string>

template <typename... Args>
void PassOn(LogFormat<Args...> format, const Args&... args) {
  DefaultLogger.Printf(format, args...);
}

void Calls() {
  const std::string peer = "127.0.0.1:5000";
#if defined(CASE_printf_unknown_directive)
  DefaultLogger.Printf("新的客户端连接: %x", peer);
#elif defined(CASE_printf_missing_argument)
  DefaultLogger.Printf("从客户端读取失败 %s: %v", peer);
#elif defined(CASE_printf_integer_for_text)
  DefaultLogger.Printf("新的客户端连接: %s", 5000);
#elif defined(CASE_fatalf_extra_argument)
  DefaultLogger.Fatalf("初始化数据库失败: %v", Status::Error("x"), peer);
#elif defined(CASE_sprintf_text_for_double)
  (void)Sprintf("X=%.3f", peer);
#elif defined(CASE_kept_format_wrong_type)
  const LogFormatText<Status> kept = "错误: 编码JSON失败: %d";
  DefaultLogger.Printf(kept, Status::Error("x"));
#elif defined(CASE_passed_on_text_for_integer)
  PassOn("成功获取到 %d 条数据记录", peer);
#elif defined(CASE_bool_argument)
  DefaultLogger.Printf("%v", true);
#else
  DefaultLogger.Printf("新的客户端连接: %s", peer);
  DefaultLogger.Printf("从客户端读取失败 %s: %v", peer, Status::Error("x"));
  DefaultLogger.Printf("新的客户端连接: %d", 5000);
  if (peer.empty()) DefaultLogger.Fatalf("初始化数据库失败: %v", Status::Error("x"));
  (void)Sprintf("X=%.3f", 1.5);
  const LogFormatText<Status> kept = "错误: 编码JSON失败: %v";
  DefaultLogger.Printf(kept, Status::Error("x"));
  PassOn("成功获取到 %d 条数据记录", 7);
  DefaultLogger.Printf("%v", 1);
#endif
}
