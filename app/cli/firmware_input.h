// Files in and out of the commands: a firmware file read once (its hash, its checks
// and the image programmed all come from the same bytes), other inputs read whole with
// the same checks, and output targets made ready before a unit is touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/cli/cli.h"
#include "app/cli/system.h"
#include "firmware/hex_file.h"

namespace zazedura::cli {

class FirmwareInput {
 public:
  // Reads `file` ("-": standard input; in a special updater its own firmware, whatever
  // the name). Failure 1 when it cannot be read, 4 at Ctrl-C.
  static FirmwareInput Read(const std::string& file);

  const std::shared_ptr<const std::vector<uint8_t>>& Bytes() const { return bytes_; }
  const std::string& Sha256() const { return sha256_; }
  // The name for messages: "standard input" for "-".
  const std::string& DisplayName() const { return displayName_; }

  // Loads the bytes into `image`; Failure 1 with "HEX lodaing - failed..." and the
  // reader's texts below it, 4 at Ctrl-C.
  void LoadInto(THexFile& image) const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  std::string sha256_;
  std::string displayName_;
};

// Any input file whole ("-": standard input), refused as a firmware file would be.
std::vector<uint8_t> ReadInputFile(const std::string& file);

// ErrorText of a failed load, with ErrorDetail on a line of its own below it.
std::string LoadFailureText(const THexFile& image);

// The target of download, eeprom-read and hex --out, ready to be written: Failure 1 when
// it cannot be, or when "-" and --json would both fill standard output.
std::unique_ptr<PendingFile> PrepareOutput(const CommonOptions& o, const std::string& file);

}  // namespace zazedura::cli
