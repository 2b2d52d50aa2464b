// The system's own SHA-256 (bcrypt.dll ships with Windows): no library beside the program.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/cli/sha256.h"
#include "firmware/platform.h"

namespace zazedura::cli {

namespace {

// SHA-256 always yields 32 bytes, so Finish asks for exactly this many and its hex text has 64
// digits.
constexpr ULONG kDigestBytes = 32;

class Hash {
 public:
  // A failed step leaves its handle null. A failed provider skips creating the hash, so Ready is
  // false and the destructor releases only what was opened.
  Hash() {
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      algorithm_ = nullptr;
      return;
    }
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0))) {
      hash_ = nullptr;
    }
  }
  ~Hash() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  bool Ready() const { return hash_ != nullptr; }
  bool Add(const uint8_t* bytes, std::size_t length) {
    // BCryptHashData takes a non-const buffer and a ULONG length. The callers here pass at most 1
    // MiB per call, so the cast cannot shorten a chunk.
    return BCRYPT_SUCCESS(
        BCryptHashData(hash_, const_cast<PUCHAR>(bytes), static_cast<ULONG>(length), 0));
  }
  std::optional<std::string> Finish() {
    UCHAR digest[kDigestBytes];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(hash_, digest, kDigestBytes, 0))) return std::nullopt;
    std::string hex;
    char pair[3];
    for (const UCHAR byte : digest) {
      std::snprintf(pair, sizeof pair, "%02x", byte);
      hex += pair;
    }
    return hex;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::optional<std::string> FileSha256(const std::filesystem::path& path, HashStop stop) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenPathFile(path, "rb"), std::fclose);
  if (!file) return std::nullopt;
  Hash hash;
  if (!hash.Ready()) return std::nullopt;
  std::vector<uint8_t> chunk(65536);
  std::size_t n = 0;
  // Reading stops at end of file or on a read error, and ferror afterward tells the two apart. A
  // failed read therefore gives no digest instead of the hash of a truncated file.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
    if (stop != nullptr && stop()) return std::nullopt;
    if (!hash.Add(chunk.data(), n)) return std::nullopt;
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return hash.Finish();
}

std::optional<std::string> BytesSha256(const std::vector<uint8_t>& bytes, HashStop stop) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  Hash hash;
  if (!hash.Ready()) return std::nullopt;
  // The vector is fed in 1 MiB slices so that a stop request is seen between slices. An empty
  // vector skips the loop and yields the digest of no bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    if (stop != nullptr && stop()) return std::nullopt;
    if (!hash.Add(bytes.data() + at, std::min(kChunk, bytes.size() - at))) return std::nullopt;
  }
  return hash.Finish();
}

}  // namespace zazedura::cli
