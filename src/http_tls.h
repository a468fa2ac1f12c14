// HTTPS for the HTTP port: the certificate chain and private key named by
// VANTREL_HTTP_TLS_CERT_FILE and VANTREL_HTTP_TLS_KEY_FILE, loaded into an
// OpenSSL context (TLS 1.2 and later only) that connections take at their
// start. Reload swaps in a context made from the files as they are now (after
// a certificate was renewed), leaving connections already open with the
// context they began with. Any thread may call Current and Reload.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mutex.h"
#include "status.h"

namespace boost::asio::ssl {
class context;
}

class HttpTls {
 public:
  // A context from `certFile` (PEM, the server's certificate first, then
  // any intermediate ones) and `keyFile` (PEM). Errors name the file and
  // OpenSSL's reason, or a key that does not belong to the certificate.
  static Result<std::shared_ptr<HttpTls>> Load(std::string certFile, std::string keyFile);

  // The context for a connection that begins now.
  std::shared_ptr<boost::asio::ssl::context> Current() const EXCLUDES(mu_);

  // Reads both files again; on failure the context in use stays.
  Status Reload() EXCLUDES(mu_);

  const std::string& certFile() const { return certFile_; }

  HttpTls(std::string certFile, std::string keyFile,
          std::shared_ptr<boost::asio::ssl::context> context);

 private:
  const std::string certFile_, keyFile_;
  mutable Mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> context_ GUARDED_BY(mu_);
};

// The HTTP port's TLS from the environment: nullopt when neither
// VANTREL_HTTP_TLS_CERT_FILE nor VANTREL_HTTP_TLS_KEY_FILE is set (plain
// HTTP, as by default); an error when only one is, or when the files do not
// load.
Result<std::optional<std::shared_ptr<HttpTls>>> LoadHttpTls(
    const std::function<const char*(const char*)>& getenv);
