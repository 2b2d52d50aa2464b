/*
 * Reads the files that commands take in. ReadInputFile reads a file or standard input whole and
 * turns each fault into a Failure. FirmwareInput::Read uses it, or in a special updater the
 * embedded firmware, and hashes the bytes once; LoadInto then parses those same shared bytes into
 * a THexFile. PrepareOutput checks an output target before it is used. After each long step
 * Interrupted is checked, so Ctrl-C ends with kExitJobFailed.
 */
#include "app/cli/firmware_input.h"

#include <unistd.h>

#include "app/cli/sha256.h"
#include "archive/embedded_startup.h"
#include "firmware/hex_io.h"
#include "firmware/run_state.h"

namespace zazedura::cli {

namespace {

constexpr char kStandardInputName[] = "standard input";

[[noreturn]] void ThrowInterrupted() {
  throw Failure(kExitJobFailed, "interrupted");
}

WholeFile ReadWhole(const std::string& file) {
  // The "-" name reads standard input; any other name is opened as a file.
  if (file == PendingFile::kStandardStream) return ReadWholeStream(STDIN_FILENO, Interrupted);
  return ReadWholeFile(file, Interrupted);
}

std::string ReadFailure(const std::string& file, const WholeFile& whole) {
  const std::string name = file == PendingFile::kStandardStream ? kStandardInputName : file;
  switch (whole.Fault) {
    case WholeFileFault::kCannotOpen:
      return "Can't open file ! (" + name + "): " + whole.Reason;
    case WholeFileFault::kNotRegular:
      // The hint about "-" is added only when the reason text contains "regular".
      return "Can't open file ! (" + name + "): " + whole.Reason +
             (whole.Reason.find("regular") != std::string::npos ? " (use - for standard input)"
                                                                : "");
    default:
      return "cannot read " + name + ": " + whole.Reason;
  }
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string& file) {
  WholeFile whole = ReadWhole(file);
  // Interrupted is tested even after a good read, so a Ctrl-C that arrives during the read is
  // never lost.
  if (whole.Fault == WholeFileFault::kStopped || Interrupted()) ThrowInterrupted();
  if (!whole) throw Failure(kExitBadInput, ReadFailure(file, whole));
  return std::move(whole.Bytes);
}

FirmwareInput FirmwareInput::Read(const std::string& file) {
  FirmwareInput input;
  // In a special updater the file argument is ignored and the embedded firmware is always used.
  if (RunMode.load() == kRunSpecialUpdater) {
    auto embedded = EmbeddedFirmware();
    if (!embedded) throw Failure(kExitBadInput, "Can't open file ! (" + IncludedHexName + ")");
    input.bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(*embedded));
    input.displayName_ = IncludedHexName;
  } else {
    // The bytes are held through a shared pointer to const, so copies of a FirmwareInput share one
    // buffer that cannot change.
    input.bytes_ = std::make_shared<const std::vector<uint8_t>>(ReadInputFile(file));
    input.displayName_ = file == PendingFile::kStandardStream ? kStandardInputName : file;
  }
  const auto sha = BytesSha256(*input.bytes_, Interrupted);
  // The interrupt is tested before the hash result, so Ctrl-C is reported as an interruption
  // rather than as a hash failure.
  if (Interrupted()) ThrowInterrupted();
  if (!sha) throw Failure(kExitBadInput, "cannot hash " + input.displayName_);
  input.sha256_ = *sha;
  return input;
}

void FirmwareInput::LoadInto(THexFile& image) const {
  const int failed = image.LoadHex(*bytes_, Interrupted);
  if (Interrupted()) ThrowInterrupted();
  // Any nonzero result from LoadHex is a failure; the reader's own texts are placed below the
  // heading.
  if (failed != 0) {
    throw Failure(kExitBadInput, "HEX lodaing - failed...\n  " + LoadFailureText(image));
  }
}

std::string LoadFailureText(const THexFile& image) {
  std::string text = image.ErrorText;
  // The detail is appended only when its first character is not NUL.
  if (image.ErrorDetail[0] != '\0') text += std::string("\n  ") + image.ErrorDetail;
  return text;
}

std::unique_ptr<PendingFile> PrepareOutput(const CommonOptions& o, const std::string& file) {
  auto pending = std::make_unique<PendingFile>(file);
  // "-" together with --json is refused, because both would write to stdout and the data would mix
  // with the JSON object.
  if (pending->ToStandardOutput() && o.Json) {
    throw Failure(kExitBadInput,
                  "- writes the data to standard output, where --json writes "
                  "its object: give a file name, or leave out --json");
  }
  if (!pending->Error().empty()) throw Failure(kExitBadInput, pending->Error());
  return pending;
}

}  // namespace zazedura::cli
