/*
 * Makes a P-256 key and a certificate signed with that same key, then stores both as PEM files.
 * The certificate's fields and extensions are filled in first, the signature is made over them,
 * and the files are written only after both PEM texts exist in memory. OpenSSL objects are held by
 * owning pointers, so each early error return releases them.
 */
#include "localserver/certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "storage/atomic_file.h"

namespace tovik::localserver {

namespace {

// Turns an OpenSSL free function into a deleter type without state, so the pointer stays the size
// of a raw one.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// The memory belongs to the BIO, so the bytes are copied out before it is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

Result<TlsFiles> make_certificate(const std::filesystem::path& folder, int days) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> cert(X509_new());
  if (!key || !cert) return Error("make the server's TLS key");
  // X.509 counts versions from zero: 2 means version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // A random serial: a client that saw an earlier certificate of this name
  // must not take the new one for it.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Error("make the certificate's serial number");
  // Clearing the top bit keeps the serial positive within its 16 bytes; a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> number(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour back lets a client whose clock runs slightly behind accept the certificate at
  // once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tovik Pellacor local server"), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs; the name must be complete by now
  // because it is copied.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return Error("make the certificate's extensions");
    // X509_add_ext stores a copy, so this one must still be freed.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above; a change after this line would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error("sign the server's certificate");

  Owned<BIO, BIO_free_all> cert_pem(BIO_new(BIO_s_mem()));
  Owned<BIO, BIO_free_all> key_pem(BIO_new(BIO_s_mem()));
  if (!cert_pem || !key_pem || PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error("write the certificate as PEM");
  }
  TlsFiles files{folder / "cert.pem", folder / "key.pem"};
  // The key first: a certificate on disk is taken for a finished pair.
  TOVIK_TRY(storage::write_file_atomic(files.key_file, bio_text(key_pem.get())));
  TOVIK_TRY(storage::write_file_atomic(files.cert_file, bio_text(cert_pem.get())));
  return files;
}

}  // namespace tovik::localserver
