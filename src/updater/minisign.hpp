#pragma once
// minisign signatures over update archives, verified with OpenSSL (Ed25519, BLAKE2b-512).
//
// A public key file is an untrusted comment line and the base64 of "Ed", an 8-byte key id and the
// 32-byte key. A signature file is an untrusted comment, the base64 of the algorithm ("Ed" signs
// the file itself, "ED" its BLAKE2b-512 hash), the key id and the 64-byte signature, then the
// trusted comment and the global signature over the signature and that comment.

#include "core/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvarin::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // The key file's text (comment line optional).
    static Result<PublicKey> parse(std::string_view text);
    // The key id as minisign prints it (upper-case hex, most significant byte first).
    std::string key_id_text() const;
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // The .minisig file's text.
    static Result<Signature> parse(std::string_view text);
};

// Checks the key id and the global signature over the signature and its trusted comment, so the
// comment can be believed before the file is at hand.
Status verify_trusted_comment(const Signature& signature, const PublicKey& key);

// Checks the file against the signature and the key: the key id, the file's signature and the
// global signature over the signature and the trusted comment. Files signed whole ("Ed") are
// read into memory, so they are refused above `max_whole_bytes`.
Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   std::uint64_t max_whole_bytes = 512ull << 20);

// BLAKE2b-512 of a file, streamed.
Result<std::array<std::uint8_t, 64>> blake2b512_file(const std::filesystem::path& file);

}  // namespace tolvarin::updater
