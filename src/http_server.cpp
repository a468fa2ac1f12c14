#include "http_server.h"

// Placeholder: the HTTP server is not built yet.
Status StartHTTPServer(const std::string&) { return Status::Ok(); }
