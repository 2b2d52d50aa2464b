#include "firmware/line_source.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace zazedura {

bool ByteLineSource::Available(std::size_t count) {
  while (length_ - next_ < count) {
    if (!Refill()) return false;
  }
  return true;
}

namespace {
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::size_t kByteOrderMarkLength = sizeof kByteOrderMark - 1;
}  // namespace

bool ByteLineSource::AtLineEnd() const {
  const char c = bytes_[next_];
  return c == '\n' || (c == '\r' && ends_ == LineEnds::Text);
}

// Called on a line end; a carriage return takes a line feed that follows it along.
std::size_t ByteLineSource::LineEndLength() {
  if (bytes_[next_] == '\n') return 1;
  return Available(2) && bytes_[next_ + 1] == '\n' ? 2 : 1;
}

// Editors on Windows put the mark before the first record; read as text it would turn
// that record into a skipped line and the file would load without it.
void ByteLineSource::SkipByteOrderMark() {
  atStart_ = false;
  if (Available(kByteOrderMarkLength) &&
      std::memcmp(bytes_ + next_, kByteOrderMark, kByteOrderMarkLength) == 0) {
    next_ += kByteOrderMarkLength;
  }
}

bool ByteLineSource::ReadLine(TextLine& line) {
  line.Length = 0;
  if (atStart_) SkipByteOrderMark();
  if (!Available(1)) return false;
  do {
    if (AtLineEnd()) {
      next_ += LineEndLength();
      return true;
    }
    // A full line still takes a line end that follows at once, so a record of exactly
    // the longest length is one line; anything else continues as the next line.
    if (line.Length == TextLine::kMaxChars) return true;
    line.Text[line.Length++] = bytes_[next_++];
  } while (Available(1));
  return !failed_;  // the last line may lack its line feed, but a failed read is no line
}

FileLineSource::FileLineSource(std::FILE* file, LineEnds ends, std::size_t chunk)
    // Room for a byte-order mark with a byte left over.
    : ByteLineSource(ends), file_(file), chunk_(chunk < 4 ? 4 : chunk) {
  bytes_ = chunk_.data();
}

bool FileLineSource::Rewind() {
  atStart_ = true;
  next_ = 0;
  length_ = 0;
  failed_ = false;
  if (file_ == nullptr || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  std::clearerr(file_);
  return true;
}

bool FileLineSource::Refill() {
  if (file_ == nullptr || failed_) return false;
  // Keeps the unread bytes (a carriage return waiting for its line feed, or the start
  // of a byte-order mark).
  const std::size_t kept = length_ - next_;
  std::memmove(chunk_.data(), chunk_.data() + next_, kept);
  next_ = 0;
  length_ = kept;
  const std::size_t got = std::fread(chunk_.data() + kept, 1, chunk_.size() - kept, file_);
  length_ += got;
  if (got == 0) failed_ = std::ferror(file_) != 0;
  return got != 0;
}

BufferLineSource::BufferLineSource(std::string text, LineEnds ends)
    : ByteLineSource(ends), text_(std::move(text)) {
  bytes_ = text_.data();
  length_ = text_.size();
}

bool BufferLineSource::Rewind() {
  atStart_ = true;
  next_ = 0;
  return true;
}

ViewLineSource::ViewLineSource(const char* text, std::size_t length, LineEnds ends)
    : ByteLineSource(ends) {
  bytes_ = text;
  length_ = length;
}

bool ViewLineSource::Rewind() {
  atStart_ = true;
  next_ = 0;
  return true;
}

namespace {
std::atomic<HexTextProvider> loadHexSource{nullptr};
thread_local bool filesOnThisThread = false;
}  // namespace

void SetLoadHexSource(HexTextProvider provider) {
  loadHexSource.store(provider);
}

HexTextProvider LoadHexSource() {
  return filesOnThisThread ? nullptr : loadHexSource.load();
}

ReadFilesOnThisThread::ReadFilesOnThisThread() : saved_(filesOnThisThread) {
  filesOnThisThread = true;
}

ReadFilesOnThisThread::~ReadFilesOnThisThread() {
  filesOnThisThread = saved_;
}

}  // namespace zazedura
