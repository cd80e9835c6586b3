#pragma once
// A throw-away self-signed certificate for 127.0.0.1, made with OpenSSL at test time.

#include <filesystem>
#include <string>

namespace tolvarin::peers {

struct TlsIdentity {
    std::filesystem::path dir;
    std::filesystem::path cert_file;  // PEM; also usable as the client's CA file
    std::filesystem::path key_file;   // PEM

    // Writes a new key and certificate (subject and IP address 127.0.0.1) into a fresh
    // temporary folder, removed by the destructor. Throws on failure.
    static TlsIdentity make_self_signed();
    TlsIdentity() = default;
    TlsIdentity(TlsIdentity&& other) noexcept;
    TlsIdentity& operator=(TlsIdentity&&) = delete;
    ~TlsIdentity();
};

}  // namespace tolvarin::peers
