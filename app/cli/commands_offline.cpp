// Commands that need no unit: the name check, HEX conversion and the port list.
#include <algorithm>
#include <cstdio>

#include "app/cli/commands.h"
#include "app/cli/firmware_input.h"
#include "app/cli/system.h"
#include "firmware/hex_file.h"
#include "firmware/naming.h"
#include "link/link_channel.h"
#include "window/port_scan.h"

namespace zazedura::cli {

namespace {

// Pairs one lookup bit with the phrase shown for it.
struct BitMeaning {
  int Bit;
  const char* Text;
};

// Check walks this table in order, so this order sets the order of phrases in both the text line
// and the JSON array; a set bit missing from the table adds no phrase.
constexpr BitMeaning kMeanings[] = {
    {kHexOlder, "older than the unit's firmware"},
    {kHexCustomerDiffers, "customer subversion differs"},
    {kHexWrongHardware, "name does not fit the hardware"},
    {kHexBootloader, "bootloader"},
};

// Builds the mark from the text alone by passing an empty path to HexVersion. Text shorter than 7
// characters, or text that yields kUnknownVersion, ends the command with exit 1.
HexVersionMark UnitVersion(const std::string& text) {
  // The mark is read from the name alone: no file stands behind it.
  const HexVersionMark mark = HexVersion("", text.c_str());
  if (text.size() < 7 || mark == kUnknownVersion) {
    throw Failure(kExitBadInput, "--unit-version wants yymmddx or yymmddx+, not " + text);
  }
  return mark;
}

}  // namespace

int Check(const CommonOptions& o, const CheckOptions& c) {
  Output out(o);
  out.Object()["command"] = "check";
  out.Object()["file"] = c.File;
  return Guarded(out, [&] {
    // The key is bounded to 16 bits, and the customer below to 8 bits, so the narrowing casts
    // passed to LookupHardware keep their values.
    const int key = Number(c.HwKey, "--hw-key", 0, 0xFFFF);
    // Without --customer the file's own subversion stands in, so that part never differs.
    int customer = std::max(HexSubversion(c.File), 0);
    // An explicit --customer replaces the file's subversion, and a negative subversion has already
    // become 0.
    if (c.Customer) {
      customer = Number(*c.Customer, "--customer", 0, 0xFF);
    }
    // Without --unit-version this stays empty and LookupHardware gets a null version pointer.
    std::optional<HexVersionMark> version;
    if (c.UnitVersion) version = UnitVersion(*c.UnitVersion);

    const HardwareMatch match =
        LookupHardware(static_cast<uint16_t>(key), static_cast<uint8_t>(customer),
                       version ? version->data() : nullptr, c.File.c_str());
    const int bits = match.Bits;
    Json meanings = Json::array();
    std::string text;
    // Each set bit found in the table adds its phrase; with kHexOlder and kHexBootloader set, the
    // text becomes "older than the unit's firmware, bootloader".
    for (const auto& m : kMeanings) {
      if ((bits & m.Bit) == 0) continue;
      meanings.push_back(m.Text);
      text += std::string(text.empty() ? "" : ", ") + m.Text;
    }
    out.Object()["bits"] = bits;
    out.Object()["meanings"] = meanings;
    out.Object()["product_name"] = match.ProductName;
    out.Object()["stems"] = match.Stems;
    char line[64];
    std::snprintf(line, sizeof line, "bits: %d", bits);
    // With no known bit set, this prints "bits: 0 (fits)".
    out.Result(std::string(line) + (text.empty() ? " (fits)" : " (" + text + ")"));
    out.Result("product: " + match.ProductName);
    // What upload would refuse without --force: a script may test the exit code alone.
    if ((bits & (kHexWrongHardware | kHexBootloader)) != 0) {
      // The results above are already printed, and the JSON fields are already set, so Finish
      // still reports bits and meanings together with exit 3.
      throw Failure(kExitRefused, "upload refuses this file without --force: " + text);
    }
  });
}

// Reads a HEX or S-record file into an image of --size bytes starting at --first-address, then
// writes it out again through a pending output that is committed only after StoreHex succeeds.
int Hex(const CommonOptions& o, const HexOptions& h) {
  Output out(o);
  out.Object()["command"] = "hex";
  out.Object()["in"] = h.In;
  out.Object()["out"] = h.Out;
  return Guarded(out, [&] {
    const int size = Number(h.Size, "--size", 1, THexFile::kMaxSize);
    // The upper bound size - 1 keeps the first address inside the image.
    const int first = Number(h.FirstAddress, "--first-address", 0, size - 1);
    if (first < 0 || first >= size) {
      throw Failure(kExitBadInput, "--first-address lies outside the image: " + h.FirstAddress);
    }
    THexFile image(static_cast<uint32_t>(size));
    // An image whose Size differs from the size asked for is taken as a failed allocation.
    if (image.Size != static_cast<uint32_t>(size)) throw Failure(kExitBadInput, "out of memory");
    image.FirstAddress = first;
    // The output is prepared before the input is read, and StoreHex writes into its temporary,
    // never straight into h.Out.
    const auto pending = PrepareOutput(o, h.Out);
    const std::vector<uint8_t> text = ReadInputFile(h.In);
    // LoadHex gets Interrupted as its stop check, so a nonzero result after an interrupt ends with
    // exit 4 rather than a parse message.
    if (image.LoadHex(text, Interrupted) != 0) {
      if (Interrupted()) throw Failure(kExitJobFailed, "interrupted");
      throw Failure(kExitBadInput, LoadFailureText(image));
    }
    if (image.StoreHex(pending->Temporary()) != 0) {
      throw Failure(kExitBadInput, LoadFailureText(image));
    }
    if (const std::string error = pending->Commit(); !error.empty()) {
      throw Failure(kExitBadInput, error);
    }
    // Format 2 is reported as s-record, and every other value as intel-hex.
    out.Object()["format"] = image.Format == 2 ? "s-record" : "intel-hex";
    out.Object()["size"] = size;
    out.Object()["used_pages"] = image.UsedPages;
    out.Object()["page_count"] = image.PageCount;
    const std::string shown = pending->ToStandardOutput() ? "standard output" : h.Out;
    out.Note(shown + ": " + std::to_string(image.UsedPages) + " of " +
             std::to_string(image.PageCount) + " 16-byte pages hold data");
  });
}

int Ports(const CommonOptions& o) {
  Output out(o);
  out.Object()["command"] = "ports";
  return Guarded(out, [&] {
    Json list = Json::array();
    for (const SerialPortEntry& port : ScanSerialPorts()) {
      list.push_back({{"name", port.Name}, {"description", port.Description}});
      out.Result(port.Name + "\t" + port.Description);
    }
    // Finding no ports is not a failure: the command exits 0 with an empty ports array.
    if (list.empty()) out.Note("no serial ports found");
    out.Object()["ports"] = list;
  });
}

}  // namespace zazedura::cli
