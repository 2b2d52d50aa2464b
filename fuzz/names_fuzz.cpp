// Whatever a file name holds, the name rules stay inside it and agree with the mark
// a name starts with.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "firmware/naming.h"

using namespace zazedura;

namespace {

constexpr std::size_t kMarkLength = 7;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Each text in a buffer of its own size, so that a read past its end is caught.
struct OwnedText {
  explicit OwnedText(std::string_view text)
      : Bytes(std::make_unique<char[]>(text.size())), Size(text.size()) {
    std::copy(text.begin(), text.end(), Bytes.get());
  }
  std::string_view View() const { return {Bytes.get(), Size}; }
  std::unique_ptr<char[]> Bytes;
  std::size_t Size;
};

int Number(char a, char b) {
  return (a - '0') * 10 + (b - '0');
}
bool Digits(std::string_view t, std::size_t at) {
  return t[at] >= '0' && t[at] <= '9' && t[at + 1] >= '0' && t[at + 1] <= '9';
}

// The mark `yymmddx[+]` as the naming rules promise it, written out independently.
std::optional<HexVersionMark> ExpectedMark(std::string_view t) {
  if (t.size() < kMarkLength || !Digits(t, 0) || !Digits(t, 2) || !Digits(t, 4)) {
    return std::nullopt;
  }
  const int year = Number(t[0], t[1]), month = Number(t[2], t[3]), day = Number(t[4], t[5]);
  const auto letter = static_cast<uint8_t>(t[6]);
  if (year < 6 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (letter < 'A' || letter > 0x7F) return std::nullopt;
  const bool plus = t.size() > kMarkLength && t[kMarkLength] == '+';
  return HexVersionMark{static_cast<uint8_t>(plus ? letter | 0x80 : letter),
                        static_cast<uint8_t>(day), static_cast<uint8_t>(month),
                        static_cast<uint8_t>(year)};
}

bool KnownSubversion(int s) {
  return s == -1 || (s >= 0 && s <= 9) || (s >= 200 && s <= 225);
}

bool KnownMatch(int bits) {
  return bits == 0 || bits == kHexCustomerDiffers || bits == kHexWrongHardware ||
         bits == kHexBootloader;
}

void CheckVersionOrder(const HexVersionMark& a, const HexVersionMark& b) {
  Check(CompareVersions(a, b) == -CompareVersions(b, a));
  Check(CompareVersions(a, a) == 0);
}

}  // namespace

// Input: unit subversion byte, then name and stems split at the first NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int unitSubversion = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = std::min(rest.find('\0'), rest.size());
  const OwnedText name(rest.substr(0, split));
  const OwnedText stems(split < rest.size() ? rest.substr(split + 1) : std::string_view());

  Check(KnownMatch(MatchHexName(name.View(), stems.View(), unitSubversion)));
  Check(MatchHexName(name.View(), std::nullopt, unitSubversion) == 0);
  Check(KnownSubversion(HexSubversion(name.View())));

  // A name given beside the path decides the version when it is long enough; the path
  // names no file, so nothing else can.
  const std::string cName(name.View());
  if (cName.size() == std::strlen(cName.c_str())) {
    const HexVersionMark got = HexVersion("/nonexistent/zazedura-fuzz.hex", cName.c_str());
    const auto expected = ExpectedMark(cName);
    Check(expected ? got == *expected : got == kUnknownVersion);
    CheckVersionOrder(got, kUnknownVersion);
    constexpr uint16_t kKnownKey = 261;
    const HardwareMatch match = LookupHardware(kKnownKey, data[0], got.data(), cName.c_str());
    Check((match.Bits & ~(kHexOlder | kHexCustomerDiffers | kHexWrongHardware | kHexBootloader)) ==
          0);
    Check(!match.ProductName.empty() && !match.Stems.empty());
  }
  if (stems.Size >= 8) {
    HexVersionMark a, b;
    std::memcpy(a.data(), stems.Bytes.get(), 4);
    std::memcpy(b.data(), stems.Bytes.get() + 4, 4);
    CheckVersionOrder(a, b);
  }
  return 0;
}
