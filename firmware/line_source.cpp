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

bool ByteLineSource::AtLineEnd() {
  const char c = bytes_[next_];
  if (c == '\n') return true;
  return c == '\r' && ends_ == LineEnds::Text && Available(2) && bytes_[next_ + 1] == '\n';
}

bool ByteLineSource::ReadLine(TextLine& line) {
  line.Length = 0;
  if (!Available(1)) return false;
  do {
    if (AtLineEnd()) {
      next_ += bytes_[next_] == '\r' ? 2 : 1;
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
    : ByteLineSource(ends), file_(file), chunk_(chunk < 2 ? 2 : chunk) {
  bytes_ = chunk_.data();
}

bool FileLineSource::Rewind() {
  next_ = 0;
  length_ = 0;
  failed_ = false;
  if (file_ == nullptr || std::fseek(file_, 0, SEEK_SET) != 0) return false;
  std::clearerr(file_);
  return true;
}

bool FileLineSource::Refill() {
  if (file_ == nullptr || failed_) return false;
  // Keeps the unread bytes (at most one: a carriage return waiting for its line feed).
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
