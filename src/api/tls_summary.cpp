// The TLS part of the listening line: what the certificate says about itself.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_internal.h"

namespace qorin::api::detail {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// The first common name of the subject; nullopt on a failure, "" when the
// subject has none.
std::optional<std::string> common_name(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return std::nullopt;
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::string();
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// "DNS:name" and "IP:address" entries in certificate order; nullopt when the
// extension is there but cannot be read.
std::optional<std::vector<std::string>> alt_names(X509* cert) {
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
  std::vector<std::string> entries;
  if (!names) {
    if (critical == -1) return entries;  // no such extension
    return std::nullopt;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* s = name->d.dNSName;
      entries.push_back("DNS:" +
                        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      const int length = ASN1_STRING_length(s);
      char text[INET6_ADDRSTRLEN] = {};
      const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : 0;
      if (family == 0 ||
          inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text) == nullptr) {
        return std::nullopt;
      }
      entries.push_back(std::string("IP:") + text);
    }
  }
  return entries;
}

std::optional<std::string> expiry_date(X509* cert) {
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  struct tm parts {};
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &parts) != 1) return std::nullopt;
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%d", &parts) == 0) return std::nullopt;
  return std::string(text);
}

}  // namespace

namespace {

std::string summarise(const std::string& cert_path) {
  // Each part is added only when everything before it could be read: the
  // first failure ends the summary without a message.
  std::string summary = "SSL enabled";
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(cert_path.c_str(), "r"));
  if (!file) return summary;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) return summary;

  const std::optional<std::string> cn = common_name(cert.get());
  if (!cn) return summary;
  if (!cn->empty()) summary += ", CN=" + *cn;

  const std::optional<std::vector<std::string>> sans = alt_names(cert.get());
  if (!sans) return summary;
  if (!sans->empty()) {
    summary += ", SAN=";
    for (size_t i = 0; i < sans->size(); ++i) {
      if (i) summary += ", ";
      summary += (*sans)[i];
    }
  }

  const std::optional<std::string> expires = expiry_date(cert.get());
  if (!expires) return summary;
  summary += ", expires " + *expires;
  return summary;
}

}  // namespace

std::string tls_summary(const std::string& cert_path) {
  std::string summary = summarise(cert_path);
  // A failed read leaves OpenSSL errors queued on this thread; the TLS
  // set-up that follows must not mistake them for its own.
  ERR_clear_error();
  return summary;
}

}  // namespace qorin::api::detail
