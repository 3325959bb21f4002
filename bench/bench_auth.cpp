// Request-path costs of authentication: one API-key check among 1,000 users
// (every stored key is compared, whatever matched) and one verification of
// an RS256 (RSA 2048) and of an ES256 (P-256) token.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "auth/auth.h"
#include "auth/minting.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace {

using qorin::auth::Auth;
namespace t = qorin::auth::testing;

// Holds a single header as string views, so the strings passed in must outlive it; here they are
// locals of the benchmark that uses it. The name comparison is exact and case-sensitive, so
// callers must spell the header as authenticate_request looks it up.
class Headers final : public qorin::auth::RequestHeaders {
 public:
  Headers(std::string_view name, std::string_view value) : name_(name), value_(value) {}
  std::optional<std::string_view> find(std::string_view name) const override {
    if (name == name_) return value_;
    return std::nullopt;
  }

 private:
  std::string_view name_;
  std::string_view value_;
};

// Writes the YAML as auth.yaml in a fresh temporary folder and loads that folder. Any non-empty
// result from load_auth_config counts as a failure, so a bad configuration stops the benchmark
// before it measures anything.
void load(Auth& auth, const std::string& yaml) {
  qorin::test_support::TempDir dir("qorin-bench-auth");
  std::ofstream(dir.sub("auth.yaml")) << yaml;
  if (!auth.load_auth_config(dir.path()).empty()) throw std::runtime_error("load failed");
}

// Builds 1,000 users, user0 to user999, each with one key of the form k-{i}-7f3a9c1e5b2d4f60 and
// the alias a. The key that is checked matches user500 when known is 1 and no user at all when it
// is 0.
void BM_ApiKeyAmong1000Users(benchmark::State& state) {
  Auth auth;
  std::string yaml;
  for (int i = 0; i < 1000; ++i) {
    yaml += fmt::format(
        "- username: user{0}\n  api_keys: [k-{0}-7f3a9c1e5b2d4f60]\n  aliases: [a]\n", i);
  }
  load(auth, yaml);
  const std::string key = state.range(0) ? "k-500-7f3a9c1e5b2d4f60" : "k-unknown-7f3a9c1e5b2d";
  const Headers headers("X-API-Key", key);
  for (auto _ : state) {
    auto info = auth.authenticate_request(headers);
    benchmark::DoNotOptimize(info);
  }
}
// Registers both cases, so a hit and a miss can be compared.
BENCHMARK(BM_ApiKeyAmong1000Users)->ArgName("known")->Arg(1)->Arg(0);

// Loads a configuration whose only entry is the public key. The PEM is written as a JSON string,
// which is also a valid YAML scalar. The token is signed with the same key and carries the alias
// deploy. A refused token marks the run as an error.
void verify(benchmark::State& state, EVP_PKEY* key, const char* alg) {
  Auth auth;
  load(auth, "- public_key: " + qorin::to_json(qorin::Value(t::public_pem(key))) + "\n");
  const std::string bearer =
      "Bearer " + t::make_token(key, alg, qorin::Mapping{{"aliases", qorin::List{"deploy"}}});
  const Headers headers("Authorization", bearer);
  for (auto _ : state) {
    auto info = auth.authenticate_request(headers);
    if (!info) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(info);
  }
}

void BM_VerifyRs256(benchmark::State& state) {
  t::Pkey key = t::make_rsa(2048);
  verify(state, key.get(), "RS256");
}
BENCHMARK(BM_VerifyRs256);

void BM_VerifyEs256(benchmark::State& state) {
  t::Pkey key = t::make_ec("P-256");
  verify(state, key.get(), "ES256");
}
BENCHMARK(BM_VerifyEs256);

}  // namespace
