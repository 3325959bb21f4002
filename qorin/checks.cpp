// Start-up checks that read the surroundings: the configuration file's
// presence, container detection, the Docker Engine requirement, the one-time
// image pulls and the TLS certificate and key.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "common/fd.h"
#include "common/text.h"
#include "engine/engine.h"
#include "puller/puller.h"
#include "qorin/qorin_internal.h"

namespace qorin::entry {

namespace {

// Entries that are null, or whose "type" is missing or not text, are skipped; only a "type" that
// is exactly the text "container" makes this true.
bool has_container_alias(const AliasList& aliases) {
  for (const auto& alias : aliases) {
    const Value* type = alias ? alias->find("type") : nullptr;
    if (type != nullptr && type->is_text() && type->as_text() == "container") return true;
  }
  return false;
}

}  // namespace

// Any stat failure counts as absent, including a permission error on a parent folder. stat follows
// symlinks, so a dangling link also reads as absent.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> _missing_config_warning(const std::string& config_path,
                                                   bool is_default) {
  // Only the default path is checked here; a path the user named explicitly gets no warning from
  // this function even when it is missing.
  if (!is_default || path_exists(config_path)) return std::nullopt;
  return "Config file not found: " + config_path + ". Starting with default settings.";
}

// With a null setting, detection decides, and the text ends "(DETECTED)", as in "Running on host
// (DETECTED)". Any non-null setting is reported as "(configured)", whichever side it selects.
std::string _container_mode_description(const Value& container_setting) {
  const bool in_container = config::_is_running_in_container(container_setting);
  return std::string("Running on ") + (in_container ? "container" : "host") + " (" +
         (container_setting.is_null() ? "DETECTED" : "configured") + ")";
}

std::optional<std::string> _external_dir_startup_warning(const Value& container_setting,
                                                         const Value& external_dir) {
  if (!config::_is_running_in_container(container_setting)) return std::nullopt;
  // An empty string and a value that is not text both count as ExternalDir being unset.
  if (external_dir.is_text() && !external_dir.as_text().empty()) return std::nullopt;
  return "Qorin is running in a container but ExternalDir is not set; this is fine as long as "
         "no alias mounts a SharedDir-relative volume in a sibling container";
}

bool _docker_socket_available() {
  try {
    // The probe's own client: each call opens and closes its connection, so
    // nothing of it outlives this function.
    engine::DockerClient::from_env()->ping();
    return true;
  } catch (const std::exception&) {
    return false;  // any failure means "not reachable"; the caller says why it matters
  }
}

std::vector<std::string> _validate_docker_socket(const Value& container_setting,
                                                 const AliasList& aliases) {
  // The cheap checks run first, so the Docker probe only happens inside a container with at least
  // one container alias. The result holds at most one message.
  if (!config::_is_running_in_container(container_setting)) return {};
  if (!has_container_alias(aliases)) return {};
  if (_docker_socket_available()) return {};
  return {
      "Qorin is running in a container and at least one alias has type 'container', but the "
      "Docker socket is not reachable. Mount the Docker socket (e.g. -v "
      "/var/run/docker.sock:/var/run/docker.sock)."};
}

std::vector<std::string> _run_startup_puller(const AliasList& aliases, const Value& refresh_default,
                                             const Value& prefetch_default) {
  // Skips pulling entirely when no alias is a container. Otherwise each slot is filled, with a
  // null alias becoming a null Value, so definitions line up index by index with aliases.
  if (!has_container_alias(aliases)) return {};
  std::vector<Value> definitions;
  definitions.reserve(aliases.size());
  for (const auto& alias : aliases) definitions.push_back(alias ? *alias : Value());
  return puller::startup_pull(definitions, refresh_default, prefetch_default);
}

// ---- TLS ---------------------------------------------------------------------------

namespace {

// Deleters that let std::unique_ptr free each OpenSSL object on every return path.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The whole file, or nothing with `failure` set to the system's reason.
std::optional<std::string> read_file(const std::string& path, std::string& failure) {
  // open is retried on EINTR. errno is read straight after the failure, before any other call can
  // overwrite it, and the Fd closes the descriptor on every return.
  Fd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) {
    failure = failure_text(errno, path);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n < 0) {
      failure = failure_text(errno, path);
      return std::nullopt;
    }
    // End of file. An empty file gives an empty string, not nothing, and the PEM reader then
    // supplies the failure.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

// The reason of the oldest queued OpenSSL error, or `fallback`; clears the
// queue either way.
std::string openssl_reason(std::string_view fallback) {
  // Only the oldest code's reason is kept. Clearing drops any later entries so they cannot leak
  // into the next report.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

BioPtr memory_bio(const std::string& bytes) {
  // BIO_new_mem_buf reads the caller's bytes in place, so `bytes` must outlive the BIO. The
  // loaders declare bytes before bio, so the BIO is destroyed first.
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A key protected by a passphrase must fail to load, never ask on the
// terminal: this callback supplies no passphrase.
int no_passphrase(char*, int, int, void*) { return -1; }

X509Ptr load_certificate(const std::string& path, std::string& failure) {
  const std::optional<std::string> bytes = read_file(path, failure);
  if (!bytes) return nullptr;
  // Clearing before the read means openssl_reason reports this read's error and not one left over
  // from earlier.
  ERR_clear_error();
  BioPtr bio = memory_bio(*bytes);
  // If the BIO could not be made, cert stays null and failure gets the fallback text, because the
  // queue was just cleared.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!cert) failure = openssl_reason("no PEM certificate found");
  return cert;
}

PkeyPtr load_private_key(const std::string& path, std::string& failure) {
  const std::optional<std::string> bytes = read_file(path, failure);
  if (!bytes) return nullptr;
  ERR_clear_error();
  BioPtr bio = memory_bio(*bytes);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) failure = openssl_reason("no PEM private key without passphrase found");
  return key;
}

// The DER SubjectPublicKeyInfo of `key`, or nothing when it cannot be encoded.
std::optional<std::string> public_key_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0 || der == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  // i2d_PUBKEY allocated `der` because it was passed in as null, so the bytes are copied into the
  // string and then freed.
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Every problem is collected instead of stopping at the first. A certificate that fails to load
// skips both the expiry and the match checks.
std::vector<std::string> _validate_ssl(const std::string& cert_path, const std::string& key_path) {
  // OpenSSL is linked in, so the X.509 facility is never missing at run time.
  std::vector<std::string> errors;
  std::string failure;
  X509Ptr cert = load_certificate(cert_path, failure);
  if (!cert) errors.push_back("Cannot load SSL certificate " + cert_path + ": " + failure);
  PkeyPtr key = load_private_key(key_path, failure);
  if (!key) errors.push_back("Cannot load SSL private key " + key_path + ": " + failure);

  if (cert) {
    std::tm not_after{};
    const ASN1_TIME* end = X509_get0_notAfter(cert.get());
    if (end != nullptr && ASN1_TIME_to_tm(end, &not_after) == 1) {
      // A negative result means notAfter lies before now. Example message: "... has expired
      // (expiry: 2020-01-01 00:00:00 UTC)".
      if (X509_cmp_current_time(end) < 0) {
        char text[64];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &not_after);
        errors.push_back("SSL certificate " + cert_path + " has expired (expiry: " + text + ")");
      }
    } else {
      errors.push_back("SSL certificate " + cert_path + " has an unreadable expiry time");
    }
  }
  if (cert && key) {
    // The key pair matches when the certificate's DER-encoded public key equals the one derived
    // from the private key, byte for byte.
    const std::optional<std::string> cert_der = public_key_der(X509_get0_pubkey(cert.get()));
    const std::optional<std::string> key_der = public_key_der(key.get());
    if (!cert_der || !key_der) {
      errors.push_back("Cannot compare SSL certificate " + cert_path + " and private key " +
                       key_path + ": " + openssl_reason("public key cannot be encoded"));
    } else if (*cert_der != *key_der) {
      errors.push_back("SSL certificate " + cert_path + " and private key " + key_path +
                       " do not match");
    }
  }
  // Leaves no queued OpenSSL errors from these checks for later callers to pick up as their own.
  ERR_clear_error();
  return errors;
}

}  // namespace qorin::entry
