// The dashboard page: the catch-all route renders templates/index.html (under
// the working directory) anew on every request. Stateless; any thread.
#pragma once

#include "http_types.h"

void handleIndex(HttpResponse& w, const HttpRequest& r);
