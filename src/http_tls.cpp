/*
 * Builds server-side TLS contexts from a certificate and key file and gives the current one to
 * whoever asks. Load and Reload both go through MakeContext, so a renewed pair passes the same
 * checks as the first. The context pointer is the only state that changes after construction, and
 * mu_ guards it. LoadHttpTls decides from the environment whether there is an HttpTls at all.
 */
#include "http_tls.h"

#include <utility>  // before Asio: Boost 1.74 needs it under C++20

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

// The reason of a failed OpenSSL call (its queue is emptied for the next).
std::string Reason(const error_code& ec) {
  std::string text = ec.message();
  // OpenSSL's error queue belongs to the thread and SSL_get_error consults it, so an entry left
  // here could make a later, sound TLS call on this thread look failed.
  ERR_clear_error();
  return text;
}

Result<std::shared_ptr<ssl::context>> MakeContext(const std::string& certFile,
                                                  const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                   ec);
  if (ec) return Status::Error("TLS: " + Reason(ec));
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Status::Error("TLS: 无法要求 TLS 1.2 以上");
  }
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Status::Error("读取证书 " + certFile + " 失败: " + Reason(ec));
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return Status::Error("读取私钥 " + keyFile + " 失败: " + Reason(ec));
  // Both files can parse and still not belong together, such as a renewed certificate beside the
  // old key. The comparison needs both loaded first.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return Status::Error("私钥 " + keyFile + " 与证书 " + certFile + " 不匹配");
  }
  return ctx;
}

}  // namespace

HttpTls::HttpTls(std::string certFile, std::string keyFile,
                 std::shared_ptr<boost::asio::ssl::context> context)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), context_(std::move(context)) {}

Result<std::shared_ptr<HttpTls>> HttpTls::Load(std::string certFile, std::string keyFile) {
  Result<std::shared_ptr<ssl::context>> ctx = MakeContext(certFile, keyFile);
  if (!ctx.ok()) return ctx.status();
  return std::make_shared<HttpTls>(std::move(certFile), std::move(keyFile),
                                   std::move(ctx.value()));
}

// The caller gets its own reference, which keeps this context alive after a Reload replaces it.
std::shared_ptr<boost::asio::ssl::context> HttpTls::Current() const {
  MutexLock lock(mu_);
  return context_;
}

Status HttpTls::Reload() {
  // Files are read before the lock is taken, so Current never waits for the disk.
  Result<std::shared_ptr<ssl::context>> ctx = MakeContext(certFile_, keyFile_);
  if (!ctx.ok()) return ctx.status();
  // Declared outside the locked block: if this is the last reference, the context is freed after
  // mu_ is released.
  std::shared_ptr<ssl::context> old;
  {
    MutexLock lock(mu_);
    old = std::exchange(context_, std::move(ctx.value()));
  }
  return Status::Ok();  // `old` goes with its last connection
}

Result<std::optional<std::shared_ptr<HttpTls>>> LoadHttpTls(
    const std::function<const char*(const char*)>& getenv) {
  const char* cert = getenv("VANTREL_HTTP_TLS_CERT_FILE");
  const char* key = getenv("VANTREL_HTTP_TLS_KEY_FILE");
  // A variable set to an empty string counts as unset.
  const bool haveCert = cert != nullptr && *cert != '\0';
  const bool haveKey = key != nullptr && *key != '\0';
  if (!haveCert && !haveKey) return std::optional<std::shared_ptr<HttpTls>>();
  if (!haveCert || !haveKey) {
    return Status::Error(std::string(haveCert ? "VANTREL_HTTP_TLS_KEY_FILE" : "VANTREL_HTTP_TLS_CERT_FILE") +
                         " 未设置: HTTPS 需要 VANTREL_HTTP_TLS_CERT_FILE 和 VANTREL_HTTP_TLS_KEY_FILE 两者");
  }
  Result<std::shared_ptr<HttpTls>> tls = HttpTls::Load(cert, key);
  if (!tls.ok()) return tls.status();
  return std::optional<std::shared_ptr<HttpTls>>(std::move(tls.value()));
}
