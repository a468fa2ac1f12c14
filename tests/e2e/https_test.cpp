// The HTTP port as HTTPS: a test CA and server certificates made here with
// openssl, asked with curl and openssl s_client. Proves: HTTPS answers as
// HTTP did, plain HTTP and TLS below 1.2 are refused, the handshake is bound
// by the header time-out, SIGHUP takes a renewed certificate (and keeps the
// old one when the new files do not load), and a missing half of the setting
// ends start-up.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "notify_socket.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

CommandResult Shell(const std::string& command) {
  CommandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A CA and certificates it signed for localhost and 127.0.0.1, in a folder
// of their own.
class TestCa {
 public:
  TestCa() {
    char tmpl[] = "/tmp/vantrel-ca-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const CommandResult ca =
        Shell("cd '" + dir_ + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
            " -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vantrel Test CA'");
    EXPECT_EQ(ca.status, 0) << ca.output;
    std::ofstream(dir_ + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  }
  ~TestCa() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A server certificate and key with `org` in the subject, written to
  // cert.pem and key.pem (replacing what was there).
  void Issue(const std::string& org) {
    const CommandResult r = Shell(
        "cd '" + dir_ + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout new.key -out new.csr -subj '/O=" + org + "/CN=localhost' &&"
        " openssl x509 -req -in new.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out new.pem && mv new.pem cert.pem && mv new.key key.pem");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// curl against the server's HTTPS port, trusting the test CA only.
CommandResult Curl(const TestCa& ca, const std::string& args) {
  return Shell("curl -sS --max-time 10 --cacert '" + ca.Path("ca.pem") + "' " + args);
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(direct.connected());
    direct.Truncate();
    ca.Issue("First");
  }
  ServerProcess::Options Options() {
    ServerProcess::Options o;
    o.env["NOTIFY_SOCKET"] = notify.path();
    o.env["VANTREL_HTTP_TLS_CERT_FILE"] = ca.Path("cert.pem");
    o.env["VANTREL_HTTP_TLS_KEY_FILE"] = ca.Path("key.pem");
    return o;
  }
  TestDb direct;
  TestCa ca;
  NotifySocket notify;
};

TEST_F(Https, AnswersOverTlsOnlyAndRefusesPlainHttpAndOldProtocols) {
  ServerProcess server(Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout() << server.Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    return server.Stdout().find("- TCP接口: ") != std::string::npos;
  })) << server.Stdout();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_NE(server.Stdout().find("- HTTP接口: https://" + std::string(host) + ":10001\n"),
            std::string::npos)
      << server.Stdout();

  TcpClient device;
  ASSERT_TRUE(device.Connect(10002));
  ASSERT_TRUE(device.Send("41:1.250,-2.500,0.125\n"));
  ASSERT_EQ(device.Read(3), "OK\n");

  // The certificate checked against the CA; answers as over plain HTTP.
  const CommandResult sensors = Curl(ca, "-w ' %{http_code}' https://localhost:10001/api/sensors");
  EXPECT_EQ(sensors.status, 0) << sensors.output;
  EXPECT_EQ(sensors.output, "[41]\n 200");
  const CommandResult data = Curl(ca, "'https://localhost:10001/api/data?sensor_id=41'");
  EXPECT_NE(data.output.find("\"sensor_id\":41,\"x\":1.25,\"y\":-2.5,\"z\":0.125"),
            std::string::npos)
      << data.output;
  // Two requests on one connection.
  const CommandResult both = Curl(ca, "-v -o /dev/null -o /dev/null https://localhost:10001/api/sensors "
                                      "https://localhost:10001/healthz");
  EXPECT_EQ(both.status, 0) << both.output;
  EXPECT_NE(both.output.find("Re-using existing connection"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("SSL certificate verify ok"), std::string::npos) << both.output;
  const CommandResult ip = Curl(ca, "-o /dev/null -w '%{http_code}' https://127.0.0.1:10001/healthz");
  EXPECT_EQ(ip.output, "200") << ip.output;
  // Connections one after another, each sending its request right behind
  // the end of its handshake (the request is then read with the handshake's
  // last records, before any wait for it).
  std::string urls;
  for (int i = 0; i < 20; ++i) urls += " https://localhost:10001/healthz";
  const CommandResult many = Shell("for u in" + urls + "; do curl -sS --max-time 5 --cacert '" +
                                   ca.Path("ca.pem") + "' -o /dev/null -w '%{http_code} ' $u; done");
  EXPECT_EQ(many.output, [] {
    std::string all;
    for (int i = 0; i < 20; ++i) all += "200 ";
    return all;
  }()) << many.output;

  // Plain HTTP on the same port gets no HTTP answer.
  const CommandResult plain = Shell("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "
                                  "http://127.0.0.1:10001/api/sensors");
  EXPECT_NE(plain.status, 0) << plain.output;
  EXPECT_EQ(plain.output.find("200"), std::string::npos) << plain.output;

  // TLS 1.1 offered by a client willing to speak it: refused; TLS 1.2 and
  // 1.3 are taken.
  const std::string connect = "echo | openssl s_client -connect 127.0.0.1:10001 -CAfile '" +
                              ca.Path("ca.pem") + "' ";
  const CommandResult old = Shell(connect + "-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
  EXPECT_NE(old.status, 0) << old.output;
  EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << old.output;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    const CommandResult ok = Shell(connect + version);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(ok.output.find("Verify return code: 0 (ok)"), std::string::npos) << ok.output;
  }

  const CommandResult metricsPage = Curl(ca, "https://localhost:10001/metrics");
  const size_t at = metricsPage.output.find("\nvantrel_http_tls_handshake_failures_total ");
  ASSERT_NE(at, std::string::npos) << metricsPage.output;
  EXPECT_GE(std::stod(metricsPage.output.substr(at + 43)), 2);  // plain HTTP and TLS 1.1
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(15s), 0);
}

// A client that connects and never begins its handshake is closed after the
// header time-out, as a slow header is.
TEST_F(Https, TheHandshakeIsBoundByTheHeaderTimeout) {
  ServerProcess::Options o = Options();
  o.env["VANTREL_HTTP_HEADER_TIMEOUT"] = "1";
  ServerProcess server(o);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout();
  TcpClient silent;
  ASSERT_TRUE(silent.Connect(10001));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.Read(1, 10s), "");  // the server's end of the stream, no bytes
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 6.0);
  const CommandResult ok = Curl(ca, "-o /dev/null -w '%{http_code}' https://localhost:10001/healthz");
  EXPECT_EQ(ok.output, "200") << ok.output;
}

// A renewed certificate is taken on SIGHUP by the connections that begin
// after it; files that do not load leave the certificate in use.
TEST_F(Https, HupTakesARenewedCertificateAndKeepsTheOldOneWhenTheNewFailsToLoad) {
  ServerProcess server(Options());
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << server.Stdout();
  const CommandResult first = Curl(ca, "-v -o /dev/null https://localhost:10001/healthz");
  EXPECT_NE(first.output.find("O=First"), std::string::npos) << first.output;

  ca.Issue("Second");
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return server.ServerLog().find("收到 SIGHUP，已重新加载: ") != std::string::npos;
  }, 10s)) << server.ServerLog();
  const std::string reloaded = server.ServerLog();
  EXPECT_NE(reloaded.find("TLS 证书"), std::string::npos) << reloaded;
  const CommandResult second = Curl(ca, "-v -o /dev/null https://localhost:10001/healthz");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("O=Second"), std::string::npos) << second.output;

  std::ofstream(ca.Path("key.pem"), std::ios::trunc) << "not a key\n";
  server.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] {
    return server.ServerLog().find("重新加载TLS 证书失败，沿用原有设置: 读取私钥 " +
                                   ca.Path("key.pem") + " 失败") != std::string::npos;
  }, 10s)) << server.ServerLog();
  const CommandResult still = Curl(ca, "-v -o /dev/null https://localhost:10001/healthz");
  EXPECT_EQ(still.status, 0) << still.output;
  EXPECT_NE(still.output.find("O=Second"), std::string::npos) << still.output;
  EXPECT_TRUE(server.running());
}

TEST_F(Https, AHalfSetOrUnloadableCertificateEndsStartUp) {
  const struct {
    const char* what;
    std::string cert, key, line;
  } cases[] = {
      {"only the certificate", ca.Path("cert.pem"), "",
       "初始化HTTP服务器失败: VANTREL_HTTP_TLS_KEY_FILE 未设置: HTTPS 需要 "
       "VANTREL_HTTP_TLS_CERT_FILE 和 VANTREL_HTTP_TLS_KEY_FILE 两者"},
      {"a missing certificate file", ca.Path("nowhere.pem"), ca.Path("key.pem"),
       "初始化HTTP服务器失败: 读取证书 " + ca.Path("nowhere.pem") + " 失败: "},
      {"a key of another certificate", ca.Path("cert.pem"), ca.Path("ca.key"),
       "初始化HTTP服务器失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess::Options o;
    o.env["VANTREL_HTTP_TLS_CERT_FILE"] = c.cert;
    o.env["VANTREL_HTTP_TLS_KEY_FILE"] = c.key;
    ServerProcess server(o);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Stdout().find(c.line), std::string::npos) << server.Stdout();
    EXPECT_EQ(server.Stdout().find("服务器已启动成功"), std::string::npos);
  }
}

}  // namespace
