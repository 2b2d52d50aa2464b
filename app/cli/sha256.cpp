/*
 * Computes SHA-256 through OpenSSL's EVP digest interface, for a file read in 64 KiB chunks or for
 * a byte vector fed in 1 MiB slices. Both paths share one context made by Begin, and Finish turns
 * the digest into lower-case hex. A failing OpenSSL call, an unreadable file or a true answer from
 * the stop callback yields no value rather than a partial digest.
 */
#include "app/cli/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace zazedura::cli {

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

Context Begin() {
  Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // A context that was allocated but could not be set to SHA-256 is freed here, so callers only
  // need to test for null.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::optional<std::string> Finish(const Context& ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  std::string hex;
  char pair[3];
  // Each byte becomes two hex digits, and pair holds them plus the terminator, so SHA-256's 32
  // bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

std::optional<std::string> FileSha256(const std::filesystem::path& path, HashStop stop) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  const Context ctx = Begin();
  if (!ctx) return std::nullopt;
  unsigned char chunk[65536];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // The stop callback is asked only after a chunk was read, so an empty file is hashed without
    // asking it.
    if (stop != nullptr && stop()) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), chunk, n) != 1) return std::nullopt;
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return Finish(ctx);
}

std::optional<std::string> BytesSha256(const std::vector<uint8_t>& bytes, HashStop stop) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  const Context ctx = Begin();
  if (!ctx) return std::nullopt;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    if (stop != nullptr && stop()) return std::nullopt;
    const std::size_t length = std::min(kChunk, bytes.size() - at);
    if (EVP_DigestUpdate(ctx.get(), bytes.data() + at, length) != 1) return std::nullopt;
  }
  return Finish(ctx);
}

}  // namespace zazedura::cli
