// minisign signatures over update archives, verified with OpenSSL (Ed25519, BLAKE2b-512).

#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvarin::updater {
namespace {

// Parses minisign key and signature texts and checks an archive against them with OpenSSL. Both
// parsers split the text into lines, decode fixed-size base64 fields and copy the algorithm
// letters, key id and payload out by offset. Verification then takes the parsed values: the key
// ids must match first, then the signature over the file or its hash, then the global signature
// that covers the first signature and its comment. No state is kept between calls, and a failure
// at any stage comes back as an error and ends the work.
std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// Splits on '\n' and drops one '\r' per line, so "a\r\nb\n" gives "a" and "b". Other trailing
// blanks stay, because the trusted comment is signed byte for byte. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // `<=` lets an empty text, or one ending in '\n', yield a last empty line; the blank-line loop
    // below removes it, so callers can count lines exactly.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && trim_line(lines.back()).empty()) lines.pop_back();
    return lines;
}

// Strict base64 (with padding) of exactly `size` bytes.
bool decode_base64(std::string_view text, std::uint8_t* out, std::size_t size) {
    text = trim_line(text);
    if (text.empty() || text.size() % 4 != 0) return false;
    // Decoded into a scratch buffer because OpenSSL writes whole three-byte groups: a 64-byte
    // field takes 88 characters and produces 66 bytes, which would overrun `out`.
    std::vector<unsigned char> buffer(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so it is subtracted here: 100
    // characters ending in one "=" give 75 - 1 = 74 bytes, the size of a signature line.
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    std::size_t length = static_cast<std::size_t>(n) - padding;
    if (length != size) return false;
    std::memcpy(out, buffer.data(), size);
    return true;
}

// `signature` must point at 64 readable bytes. Any OpenSSL failure, from a rejected key to a
// failed allocation, counts as "not verified".
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, const std::uint8_t* message,
                    std::size_t size) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing. It also works only in one
    // shot, which is why the whole message must be in memory.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // The result can be 0 or negative on failure, so only exactly 1 passes.
    return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

// Closes its descriptor on every return path. A negative value from a failed open is held but not
// closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string hex_upper(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first, since the id is stored least significant byte first:
    // bytes 01 02 print as "0201". Testing before the decrement ends the loop at zero without
    // wrapping the unsigned index.
    for (std::size_t i = size; i-- > 0;) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

}  // namespace

Result<PublicKey> PublicKey::parse(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.empty()) return AppError::invalid("the update key is empty");
    // Taking the last line makes the comment line optional: a bare base64 line parses as well as a
    // full key file.
    std::string_view encoded = lines.back();
    // 2 algorithm letters + 8 key id bytes + 32 key bytes = 42, hence the offsets 2 and 10 below.
    std::uint8_t raw[42];
    if (!decode_base64(encoded, raw, sizeof raw) || raw[0] != 'E' || raw[1] != 'd') {
        return AppError::invalid("the update key is not a minisign public key");
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw + 2, 8);
    std::memcpy(key.key.data(), raw + 10, 32);
    return key;
}

std::string PublicKey::key_id_text() const { return hex_upper(key_id.data(), key_id.size()); }

Result<Signature> Signature::parse(std::string_view text) {
    auto lines = lines_of(text);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
        return AppError::invalid("the update signature is not a minisign signature");
    }
    // 2 algorithm letters + 8 key id bytes + 64 signature bytes = 74.
    std::uint8_t raw[74];
    if (!decode_base64(lines[1], raw, sizeof raw)) return AppError::invalid("the update signature is damaged");
    Signature signature;
    // The case of the second letter alone decides what verify_file hands to Ed25519: the file's
    // bytes or their hash.
    if (raw[0] == 'E' && raw[1] == 'd') signature.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D') signature.prehashed = true;
    else return AppError::invalid("the update signature uses an unknown algorithm");
    std::memcpy(signature.key_id.data(), raw + 2, 8);
    std::memcpy(signature.signature.data(), raw + 10, 64);
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    if (!decode_base64(lines[3], signature.global_signature.data(), 64)) {
        return AppError::invalid("the update signature is damaged");
    }
    return signature;
}

Result<std::array<std::uint8_t, 64>> blake2b512_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return AppError::io_errno(errno);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
        return AppError::other("BLAKE2b-512 is not available");
    }
    // Reading in 1 MiB pieces keeps memory use constant whatever the archive's size.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AppError::io_errno(errno);
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
    return digest;
}

Status verify_trusted_comment(const Signature& signature, const PublicKey& key) {
    if (signature.key_id != key.key_id) {
        return AppError::message("the archive was signed with another key (key id " +
                                 hex_upper(signature.key_id.data(), 8) + ", expected " + key.key_id_text() + ")");
    }
    // Rebuilds the signed message: the 64 signature bytes followed directly by the comment,
    // without its "trusted comment: " prefix. This ties the comment to this one signature, so it
    // cannot be moved to another.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature.data(), global.data(), global.size())) {
        return AppError::message("the signature's trusted comment does not match");
    }
    return {};
}

Status verify_file(const std::filesystem::path& file, const Signature& signature, const PublicKey& key,
                   std::uint64_t max_whole_bytes) {
    if (signature.key_id != key.key_id) return verify_trusted_comment(signature, key);  // names both ids
    bool file_ok = false;
    if (signature.prehashed) {
        // A read or hashing error leaves the function here, keeping its own message instead of
        // being reported as a mismatch.
        auto digest = TRY(blake2b512_file(file));
        file_ok = ed25519_verify(key.key, signature.signature.data(), digest.data(), digest.size());
    } else {
        std::error_code ec;
        auto size = std::filesystem::file_size(file, ec);
        if (ec) return AppError::io(ec);
        // Checked before the buffer is allocated, so an oversized file costs no memory.
        if (size > max_whole_bytes) return AppError::message("the archive is too large to verify");
        std::vector<std::uint8_t> bytes(size);
        Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return AppError::io_errno(errno);
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // End of file before `size` bytes arrived means the file shrank after it was measured;
            // verifying the partly filled buffer would be meaningless.
            if (n <= 0) return n < 0 ? AppError::io_errno(errno) : AppError::io_message("the archive changed while read");
            done += static_cast<std::size_t>(n);
        }
        file_ok = ed25519_verify(key.key, signature.signature.data(), bytes.data(), bytes.size());
    }
    if (!file_ok) return AppError::message("the archive's signature does not match");
    // The file's signature alone is not enough: success also requires the global signature to
    // hold.
    return verify_trusted_comment(signature, key);
}

}  // namespace tolvarin::updater
