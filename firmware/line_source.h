// Text lines for the HEX record parser, from an open file or from memory, and the hook
// through which a special updater hands LoadHex its embedded firmware instead of a file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zazedura {

// One line as the record parser sees it: no line end, at most kMaxChars characters.
struct TextLine {
  static constexpr std::size_t kMaxChars = 254;
  char Text[kMaxChars];
  std::size_t Length = 0;
};

class LineSource {
 public:
  virtual ~LineSource() = default;
  // Back to the first line; false when the source cannot go back.
  virtual bool Rewind() = 0;
  // The next line without its line end. A line longer than TextLine::kMaxChars comes in
  // several reads, each counting as a line. False at the end of the text or on a failed read.
  virtual bool ReadLine(TextLine& line) = 0;
};

// Text: a line ends at a line feed, a carriage return or both together, so files from
// any system split alike. ByteExact: only the line feed ends a line; a carriage return
// stays the last character of the line.
enum class LineEnds { Text, ByteExact };

// Splits bytes into lines; the subclasses only supply the bytes. A UTF-8 byte-order
// mark before the first line is no part of it.
class ByteLineSource : public LineSource {
 public:
  bool ReadLine(TextLine& line) final;

 protected:
  explicit ByteLineSource(LineEnds ends) : ends_(ends) {}
  // Makes more bytes available behind the unread ones; false at the end or on a failed read.
  virtual bool Refill() = 0;
  bool Available(std::size_t count);
  bool AtLineEnd() const;
  std::size_t LineEndLength();
  void SkipByteOrderMark();

  bool atStart_ = true;  // set again by every Rewind
  const char* bytes_ = nullptr;
  std::size_t next_ = 0;    // first unread byte
  std::size_t length_ = 0;  // bytes held
  bool failed_ = false;

 private:
  LineEnds ends_;
};

// Reads an open file from its current position; the caller keeps and closes the file.
class FileLineSource final : public ByteLineSource {
 public:
  static constexpr std::size_t kDefaultChunk = 64 * 1024;
  FileLineSource(std::FILE* file, LineEnds ends, std::size_t chunk = kDefaultChunk);
  bool Rewind() override;

 private:
  bool Refill() override;
  std::FILE* file_;
  std::vector<char> chunk_;
};

// Reads text held in memory, keeping its own copy.
class BufferLineSource final : public ByteLineSource {
 public:
  BufferLineSource(std::string text, LineEnds ends);
  bool Rewind() override;

 private:
  bool Refill() override { return false; }
  std::string text_;
};

// Reads text held in memory by the caller, who keeps it alive and unchanged meanwhile.
class ViewLineSource final : public ByteLineSource {
 public:
  ViewLineSource(const char* text, std::size_t length, LineEnds ends);
  bool Rewind() override;

 private:
  bool Refill() override { return false; }
};

// Gives LoadHex its text in place of the file at its path; null when the text cannot be
// produced, which LoadHex reports like a missing image buffer.
using HexTextProvider = std::unique_ptr<LineSource> (*)();

// Installed once by the start-up of a special updater, before any worker thread runs;
// nullptr lets LoadHex read files again.
void SetLoadHexSource(HexTextProvider provider);
// The installed provider; nullptr on a thread that holds a ReadFilesOnThisThread.
HexTextProvider LoadHexSource();

// While it lives, LoadHex on this thread reads the file at its path whatever provider is
// installed: the updater builder proves the file it packs, not the firmware it carries.
class ReadFilesOnThisThread {
 public:
  ReadFilesOnThisThread();
  ~ReadFilesOnThisThread();
  ReadFilesOnThisThread(const ReadFilesOnThisThread&) = delete;
  ReadFilesOnThisThread& operator=(const ReadFilesOnThisThread&) = delete;

 private:
  bool saved_;
};

}  // namespace zazedura
