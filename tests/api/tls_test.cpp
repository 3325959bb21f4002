// HTTPS: the certificate summary of the listening line, a request over TLS
// with a certificate made by the test, and plain HTTP sent to the TLS port.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "server_fixture.h"

namespace qorin::api::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Writes a self-signed P-256 certificate and its key. `cn` empty: the
// subject has only an organisation. `san`: OpenSSL's extension syntax
// ("DNS:a,IP:127.0.0.1"), empty for none. Expires 2035-12-31.
void make_certificate(const std::string& cert_path, const std::string& key_path,
                      const std::string& cn, const std::string& san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, the version that can carry the subject-alternative-name
  // extension added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // notBefore is set an hour back so that a small clock difference between writing and verifying
  // does not make the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  ASN1_TIME_set_string(X509_getm_notAfter(cert), "20351231235959Z");
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The organisation entry keeps the subject non-empty when `cn` is empty, which the "no common
  // name" row relies on.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Qorin tests"), -1, -1, 0);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  // Issuer equals subject, and the certificate is signed with its own key below, so a client can
  // trust it by loading this same file as its verify file.
  X509_set_issuer_name(cert, name);
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With cert as both issuer and subject and no config database, only inline values such as
    // "DNS:x,IP:y" can be expanded into the extension.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after every field and extension is set, because any later change would no longer
  // match the signature.
  X509_sign(cert, key, EVP_sha256());
  FILE* f = fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TlsSummary, DescribesTheCertificateAsFarAsItCanBeRead) {
  test_support::TempDir tmp("qorin-api-tls");
  const std::string key = tmp.sub("key.pem");
  struct Row {
    const char* name;
    std::string cn, san;
    std::string expected;
  } rows[] = {
      {"CN, DNS and IP names", "service.test",
       "DNS:service.test,IP:127.0.0.1,email:ops@example.test,DNS:alt.test,IP:::1",
       "SSL enabled, CN=service.test, SAN=DNS:service.test, IP:127.0.0.1, DNS:alt.test, IP:::1, "
       "expires 2035-12-31"},
      {"no common name", "", "DNS:only.test", "SSL enabled, SAN=DNS:only.test, expires 2035-12-31"},
      {"alternative names of other kinds only", "x.test", "email:a@b.test,URI:https://x.test/",
       "SSL enabled, CN=x.test, expires 2035-12-31"},
      {"no extension", "plain.test", "", "SSL enabled, CN=plain.test, expires 2035-12-31"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row rewrites the same cert.pem and key.pem in full, so no row sees what an earlier row
    // wrote.
    const std::string cert = tmp.sub("cert.pem");
    make_certificate(cert, key, row.cn, row.san);
    // The expected strings show which names are kept. Only DNS and IP alternative names appear, in
    // their written order. The CN part is dropped when the subject has none. In row three, only
    // email and URI names are given, so the summary has no SAN part at all.
    EXPECT_EQ(detail::tls_summary(cert), row.expected);
  }
  // A file that does not parse and a file that does not exist both fall back to the bare "SSL
  // enabled" rather than raising.
  write_file(tmp.sub("junk.pem"), "not a certificate\n");
  EXPECT_EQ(detail::tls_summary(tmp.sub("junk.pem")), "SSL enabled");
  EXPECT_EQ(detail::tls_summary(tmp.sub("missing.pem")), "SSL enabled");
}

class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first so that site_ and port_ exist before the certificate is written
    // into the site.
    ServerTest::SetUp();
    cert_ = site_.path("cert.pem");
    key_ = site_.path("key.pem");
    make_certificate(cert_, key_, "localhost", "DNS:localhost,IP:127.0.0.1");
  }
  // The certificate path is a parameter so that a test can name a missing file while the key path
  // stays valid.
  void enable_tls(const std::string& cert) {
    site_.configure({{"ListenAddress", "127.0.0.1"},
                     {"ListenPort", std::to_string(port_)},
                     {"SslEnabled", "true"},
                     {"SslCert", cert},
                     {"SslKey", key_}});
  }

  // One GET over TLS, trusting the test's certificate; the status code, or
  // -1 when the exchange failed.
  int https_get(const std::string& target) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::io_context ioc;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // With verify_peer and only this file trusted, the handshake succeeds only when the server
    // presents exactly the test's certificate.
    ctx.load_verify_file(cert_);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    // SNI asks for localhost, the name the certificate carries.
    SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    // Each step that goes wrong returns -1 instead of throwing, so a test compares a single value.
    if (ec) return -1;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return -1;
    // Version 11 is HTTP/1.1, which needs the Host field set on the next line.
    beast::http::request<beast::http::empty_body> req(beast::http::verb::get, target, 11);
    req.set(beast::http::field::host, "localhost");
    beast::http::write(stream, req, ec);
    if (ec) return -1;
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(stream, buffer, res, ec);
    if (ec) return -1;
    stream.shutdown(ec);  // the server's close_notify may race its close: ignored
    return static_cast<int>(res.result_int());
  }

  std::string cert_, key_;
};

TEST_F(TlsServerTest, ServesHttpsAndRefusesPlainHttpCleanly) {
  enable_tls(cert_);
  serve();
  // The info line joins the listen address and port with the summary of the certificate actually
  // configured.
  EXPECT_THAT(capture_.messages(log::Level::Info),
              Contains("Listening on 127.0.0.1:" + std::to_string(port_) +
                       ", SSL enabled, CN=localhost, SAN=DNS:localhost, IP:127.0.0.1, "
                       "expires 2035-12-31"));
  EXPECT_EQ(https_get("/internal/health/check"), 200);

  // Plain HTTP sent to the TLS port must not be served. The check only rules out a 200, so either
  // a close or an error answer within 5000ms passes.
  const std::string plain =
      raw_exchange(port_, "GET /internal/health/check HTTP/1.1\r\nHost: t\r\n\r\n", 5000ms);
  EXPECT_THAT(plain, ::testing::Not(StartsWith("HTTP/1.1 200")));
  // The server goes on serving TLS clients.
  EXPECT_EQ(https_get("/internal/health/check"), 200);
}

// The listening line comes before the server is set up: it says where the
// start meant to listen, with "SSL enabled" alone, and the TLS set-up from
// the same file then fails the start.
TEST_F(TlsServerTest, UnreadableCertificateLogsSslEnabledAloneThenFailsStart) {
  enable_tls(site_.path("missing.pem"));
  // start throws, but the listening line shown by ElementsAre has already been logged, so it is
  // the only info message.
  EXPECT_THROW(api_.start(), std::runtime_error);
  EXPECT_THAT(capture_.messages(log::Level::Info),
              ElementsAre("Listening on 127.0.0.1:" + std::to_string(port_) + ", SSL enabled"));
  // A negative result means no socket is left listening after the failed start.
  EXPECT_LT(connect_to(port_), 0);
}

}  // namespace
}  // namespace qorin::api::testing
