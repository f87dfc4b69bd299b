// https against the scripted server with certificates from a private CA made at test time by
// the openssl tool; SSL_CERT_FILE points at that CA, as an operator would point it at theirs.
#include <gtest/gtest.h>

// g++ 12 warns about members left out of a designated initializer, which is the point of using one.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <memory>

#include "http/client.hpp"
#include "process.hpp"
#include "test_server.hpp"

namespace vestrel::testing {
namespace {

// The certificates are made once for the whole suite, while the environment is set and cleared
// around each test. The variables must be in place before a test builds its client.
class HttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("vestrel-tls");
    make_ca("trusted");
    // Never named in SSL_CERT_FILE, so a chain ending here has no known issuer for the client.
    make_ca("stranger");
    // Each bad certificate differs from this one in a single respect: "elsewhere" has the same CA
    // but other names, "untrusted" the same names but another CA. A failure therefore has just one
    // possible cause.
    make_server("good", "trusted", "DNS:localhost,IP:127.0.0.1");
    make_server("elsewhere", "trusted", "DNS:elsewhere.test,IP:10.9.9.9");
    make_server("untrusted", "stranger", "DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", path("trusted.crt").c_str(), 1);
    // An empty directory, so that no system certificate can make a test pass by accident.
    ::setenv("SSL_CERT_DIR", (dir_->path() / "no-more-certs").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  // The chain file holds the server certificate alone, because the CA signs it directly, with no
  // intermediate.
  static TlsFiles files(const std::string& server) { return {path(server + ".crt"), path(server + ".key")}; }

 private:
  // The relative file names in the arguments resolve against the temporary directory, set here as
  // the working directory.
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto result = run({.argv = args, .cwd = dir_->path()});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  // The key is left unencrypted by -nodes, so signing with it later does not ask for a passphrase.
  // CA:TRUE and keyCertSign are what let a verifier accept this certificate as an issuer.
  static void make_ca(const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             name + ".key", "-out", name + ".crt", "-days", "2", "-subj", "/CN=Vestrel test CA " + name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
  }
  // The CA named by `ca` must already exist. The extensions are supplied at the signing step, and
  // the client is checked against subjectAltName: the common name is only a label such as "good",
  // which matches no host used here.
  static void make_server(const std::string& name, const std::string& ca, const std::string& names) {
    dir_->write(name + ".ext",
                "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-set_serial",
             "1", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt"});
  }

  static TempDir* dir_;
};

TempDir* HttpsClient::dir_ = nullptr;

TEST_F(HttpsClient, VerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    const char* server;
    const char* host;
    const char* cause;        // empty: the exchange succeeds
    const char* server_name;  // the SNI the server saw
  };
  // SNI carries DNS names only, so the row that connects by address expects an empty one. In the
  // failing rows that column is not checked.
  const Case cases[] = {
      {"trusted, by name", "good", "localhost", "", "localhost"},
      {"trusted, by address", "good", "127.0.0.1", "", ""},
      {"certificate for another name", "elsewhere", "localhost",
       "certificate verify failed: hostname mismatch", ""},
      {"certificate for another address", "elsewhere", "127.0.0.1",
       "certificate verify failed: IP address mismatch", ""},
      {"unknown CA", "untrusted", "localhost",
       "certificate verify failed: unable to get local issuer certificate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const SeenRequest& r) { return reply(200, "secure " + r.target); }, files(c.server));
    ClientRig rig;
    http::Client client = rig.make();
    const std::string url = server.url("/status", c.host);
    auto first = rig.send(client, http::Request{.url = url});
    // The outer message names the URL and the cause carries the verification error. The client
    // gives up during the handshake, before it sends a request, so the server has recorded
    // nothing.
    if (*c.cause) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message(), "error sending request for url (" + url + ")");
      ASSERT_TRUE(first.error().cause());
      EXPECT_EQ(first.error().cause()->message(), c.cause);
      EXPECT_EQ(first.error().code(), http::SendFault::tls);
      EXPECT_TRUE(server.seen().empty());
      continue;
    }
    ASSERT_TRUE(first) << first.error().message() << ": " << first.error().cause()->message();
    EXPECT_EQ(first->body, "secure /status");
    auto second = rig.send(client, http::Request{.url = server.url("/again", c.host)});
    ASSERT_TRUE(second);
    // Both requests went over one connection, so the verified TLS session was kept and reused.
    EXPECT_EQ(client.connections_opened(), 1u);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].server_name, c.server_name);
    EXPECT_EQ(seen[0].header("Host"), std::string(c.host) + ":" + std::to_string(server.port()));
  }
}

// The reply carries no header announcing the close, so the client learns of it only from the
// connection itself. The first request uses connection 1 and the second must succeed on a new one,
// giving two connections opened and two requests seen, with neither request delivered twice.
TEST_F(HttpsClient, ReconnectsWhenTheServerDroppedTheSession) {
  TestServer server(
      [](const SeenRequest&) {
        Reply out = reply(200, "once");
        out.close = true;
        return out;
      },
      files("good"));
  ClientRig rig;
  http::Client client = rig.make();
  for (int i = 0; i < 2; ++i) {
    auto response = rig.send(client, http::Request{.url = server.url("/", "localhost")});
    ASSERT_TRUE(response) << response.error().message() << ": " << response.error().cause()->message();
  }
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(server.seen().size(), 2u);
}

}  // namespace
}  // namespace vestrel::testing
