#include "dashboard.h"

#include "logger.h"

// Placeholder until the page is rendered: every page request fails as if the
// template were missing.
void handleIndex(HttpResponse& w, const HttpRequest& r) {
  DefaultLogger().Printf("接收到主页请求: %s", r.path);
  WriteError(w, 500, "模板文件不存在");
}
