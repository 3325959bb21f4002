// PEM public keys: the format check of the loader and the keys that verify
// tokens. Both go through one reader, so a key that passes the check is the
// key that verifies.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "auth/auth.h"
#include "auth/auth_internal.h"
#include "auth/jwt.h"
#include "common/unicode.h"

namespace qorin::auth {
namespace detail {
namespace {

constexpr std::string_view SPKI_PEM_NAME = "PUBLIC KEY";
constexpr std::string_view PKCS1_RSA_PEM_NAME = "RSA PUBLIC KEY";

// The parts of one PEM block, freed together.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

KeyFamily family_of(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "RSA")) return KeyFamily::Rsa;
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &length) == 1 &&
        std::string_view(group, length) == SN_X9_62_prime256v1) {
      return KeyFamily::EcP256;
    }
  }
  return KeyFamily::Other;
}

EVP_PKEY* decode_block(const PemBlock& block) {
  // An encrypted block ("Proc-Type: 4,ENCRYPTED") is no public key.
  if (block.header != nullptr && block.header[0] != '\0') return nullptr;
  const unsigned char* p = block.data;
  if (SPKI_PEM_NAME == block.name) return d2i_PUBKEY(nullptr, &p, block.length);
  if (PKCS1_RSA_PEM_NAME == block.name)
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, block.length);
  return nullptr;
}

EVP_PKEY* read_first_public_key(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  // Like OpenSSL's own PEM_read_bio_PUBKEY: blocks of other kinds are
  // skipped, the first public-key block decides.
  for (;;) {
    PemBlock block;
    if (PEM_read_bio(bio.get(), &block.name, &block.header, &block.data, &block.length) != 1) {
      return nullptr;
    }
    if (SPKI_PEM_NAME == block.name || PKCS1_RSA_PEM_NAME == block.name) return decode_block(block);
  }
}

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::shared_ptr<const ParsedKey> load_public_key(std::string_view pem) {
  EVP_PKEY* pkey = read_first_public_key(pem);
  // Failed reads leave entries on this thread's error queue; nobody reads
  // them, and they must not pile up on a long-lived thread.
  ERR_clear_error();
  if (pkey == nullptr) return nullptr;
  auto key = std::make_shared<ParsedKey>();
  key->pkey.reset(pkey);
  key->family = family_of(pkey);
  return key;
}

std::shared_ptr<const ParsedKey> load_key_value(const Value& value) {
  const std::string* text = value.text_if();
  if (text == nullptr) return nullptr;
  std::string_view trimmed = trim(*text);
  if (!all_ascii(trimmed)) return nullptr;
  return load_public_key(trimmed);
}

}  // namespace detail

bool _load_pem_public_key(const Value& pem_str) {
  return detail::load_key_value(pem_str) != nullptr;
}

}  // namespace qorin::auth
