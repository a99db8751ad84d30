#include "digest/sha256.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "util/utf8_path.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#elif defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include <openssl/evp.h>
#endif

namespace kavrin {

namespace {

constexpr size_t DIGEST_BYTES = 32;
using Digest = std::array<unsigned char, DIGEST_BYTES>;

std::string hex_of(const Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * DIGEST_BYTES);
    for (unsigned char b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

#if defined(_WIN32)
bool digest_of(std::string_view bytes, Digest& digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    // BCryptHashData takes at most ULONG bytes at a time.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
        ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), n, 0) >= 0;
        done += n;
    }
    ok = ok && BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) >= 0;
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}
#elif defined(__APPLE__)
bool digest_of(std::string_view bytes, Digest& digest) {
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    for (size_t done = 0; done < bytes.size();) {
        const CC_LONG n = static_cast<CC_LONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
        CC_SHA256_Update(&context, bytes.data() + done, n);
        done += n;
    }
    CC_SHA256_Final(digest.data(), &context);
    return true;
}
#else
bool digest_of(std::string_view bytes, Digest& digest) {
    unsigned int length = 0;
    return EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == DIGEST_BYTES;
}
#endif

}  // namespace

std::optional<std::string> sha256_hex(std::string_view bytes) {
    Digest digest{};
    if (!digest_of(bytes, digest)) return std::nullopt;
    return hex_of(digest);
}

std::optional<std::string> file_sha256_hex(const std::string& path, std::string* error) {
    std::ifstream in(utf8_path(path), std::ios::binary);
    if (!in.is_open()) {
        if (error) *error = "cannot open it";
        return std::nullopt;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        if (error) *error = "cannot read it";
        return std::nullopt;
    }
    auto digest = sha256_hex(bytes);
    if (!digest && error) *error = "the system's SHA-256 failed";
    return digest;
}

}  // namespace kavrin
