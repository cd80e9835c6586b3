/*
 * Makes a P-256 key and a matching self-signed certificate with OpenSSL and stores both as PEM
 * files in a fresh temporary folder. The returned object owns that folder: its destructor deletes
 * it, and moving the object hands that duty on. When a check throws midway, the half-built object
 * removes the folder while the stack unwinds.
 */
#include "tests/peers/tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace tolvarin::peers {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("tls identity: ") + what);
}

void write_pem(const std::filesystem::path& path, auto writer) {
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "cannot create file");
    bool ok = writer(file);
    // Closed before the check, so a failed write does not leak the handle when check throws.
    std::fclose(file);
    check(ok, "cannot write PEM");
}

}  // namespace

TlsIdentity TlsIdentity::make_self_signed() {
    TlsIdentity id;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvarin-tls-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; dir is set only once
    // the folder exists.
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    id.dir = tmpl;
    id.cert_file = id.dir / "cert.pem";
    id.key_file = id.dir / "key.pem";

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        check(ext != nullptr, "extension");
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers the fields and extensions set above.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    write_pem(id.key_file, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    write_pem(id.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    return id;
}

TlsIdentity::TlsIdentity(TlsIdentity&& other) noexcept
    : dir(std::move(other.dir)), cert_file(std::move(other.cert_file)), key_file(std::move(other.key_file)) {
    // A moved-from path has an unspecified value; clearing it stops the source's destructor from
    // deleting the folder this object now owns.
    other.dir.clear();
}

TlsIdentity::~TlsIdentity() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace tolvarin::peers
