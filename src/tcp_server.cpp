#include "tcp_server.h"

// Placeholder: the ingestion server is not built yet.
Status StartTCPServer(const std::string&) { return Status::Ok(); }
