/*
 * Serialises what the port threads report into two outputs: a board with one padded line per port,
 * redrawn in place on stderr with ANSI escapes, and an event stream on stdout as timestamped text
 * or one JSON object per line. Change edits a port's line under the mutex and marks the board
 * changed. Event and StationEvent print through Emit, which erases the board first and draws it
 * again afterwards, so each event line lands above the board. Refresh redraws only when something
 * changed, and drawn_ holds how many lines EraseBoard must move back over. StationRecord appends
 * one JSON line per call and syncs the file before it returns.
 */
#include "app/cli/station_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware/platform.h"

namespace zazedura::cli {

namespace {

constexpr std::size_t kUnitWidth = 28;  // serial and version
constexpr std::size_t kStateWidth = 26;
constexpr std::size_t kCountsWidth = 22;

// Cuts or pads the text to exactly width bytes so the columns line up: Padded("ok", 4) gives "ok
// " and Padded("starting", 4) gives "star".
std::string Padded(std::string text, std::size_t width) {
  if (text.size() > width) text.resize(width);
  text.append(width - text.size(), ' ');
  return text;
}

std::string Dump(const Json& object) {
  // Texts from the unit may hold any byte: never let the dump throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string BoardLine(const PortLine& line, std::size_t portWidth) {
  std::string state = line.State;
  if (line.Permille >= 0) {
    char percent[16];
    // Permille 734 shows as " 73%". The clamp keeps any out-of-range value between 0 and 100
    // percent, so the 16 bytes always hold the result.
    std::snprintf(percent, sizeof percent, " %3d%%", std::clamp(line.Permille, 0, 1000) / 10);
    state += percent;
  }
  char counts[40];
  // Counts below 1000 give 20 characters, which fits kCountsWidth. Larger counts widen the text,
  // and Padded then cuts it.
  std::snprintf(counts, sizeof counts, "good %3d  failed %3d", line.Good, line.Failed);
  std::string text = Padded(line.Port, portWidth);
  text.append("  ").append(Padded(state, kStateWidth));
  text.append("  ").append(Padded(line.Unit, kUnitWidth));
  // Last is appended unpadded because no column follows it.
  text.append("  ").append(Padded(counts, kCountsWidth)).append(line.Last);
  return text;
}

StationOutput::StationOutput(const std::vector<std::string>& ports, bool json, bool board)
    : json_(json), board_(board) {
  for (const std::string& port : ports) {
    lines_.push_back(PortLine{});
    lines_.back().Port = port;
    // The port column is as wide as the longest name and never narrower than the four characters
    // of the "port" header.
    portWidth_ = std::max(portWidth_, port.size());
  }
}

void StationOutput::Change(std::size_t port, const std::function<void(PortLine&)>& change) {
  std::lock_guard lock(mutex_);
  // at throws for a port index outside the list given to the constructor, and the lock_guard
  // releases the mutex as the exception unwinds. Nothing is drawn here; the redraw waits for
  // Refresh or the next event.
  change(lines_.at(port));
  changed_ = true;
}

void StationOutput::Event(std::size_t port, const char* kind, Json fields,
                          const std::string& text) {
  std::lock_guard lock(mutex_);
  Emit(lines_.at(port).Port, kind, std::move(fields), text);
}

void StationOutput::StationEvent(const char* kind, Json fields, const std::string& text) {
  std::lock_guard lock(mutex_);
  Emit("", kind, std::move(fields), text);
}

// Runs with mutex_ already held by Event or StationEvent. When stdout and stderr are the same
// terminal, erasing before and drawing after keeps the event line out of the board.
void StationOutput::Emit(const std::string& port, const char* kind, Json fields,
                         const std::string& text) {
  if (board_) EraseBoard();
  if (json_) {
    Json event = {{"event", kind}, {"time", UtcTimestamp()}};
    if (!port.empty()) event["port"] = port;
    // The fields are merged after "event" and "time", so a field with the same key replaces them.
    // Fields that are not an object are dropped.
    if (fields.is_object()) event.update(fields);
    std::fprintf(stdout, "%s\n", Dump(event).c_str());
  } else {
    std::string line = UtcTimestamp();
    // An empty port name marks a station event, which is shown as "station".
    line.append("  ").append(port.empty() ? "station" : port).append(": ").append(text);
    std::fprintf(stdout, "%s\n", line.c_str());
  }
  std::fflush(stdout);
  changed_ = true;
  if (board_) DrawBoard();
}

void StationOutput::Refresh() {
  std::lock_guard lock(mutex_);
  // Without a board nothing is drawn. Without a change the redraw is skipped, so repeated calls
  // neither cost anything nor flicker.
  if (!board_ || !changed_) return;
  EraseBoard();
  DrawBoard();
}

void StationOutput::EraseBoard() {
  // Up to the board's first line, then clear to the end of the screen.
  if (drawn_ > 0) std::fprintf(stderr, "\033[%dA\r\033[J", drawn_);
  // Zero makes a second erase before the next draw do nothing.
  drawn_ = 0;
}

void StationOutput::DrawBoard() {
  std::string header = Padded("port", portWidth_);
  header.append("  ").append(Padded("state", kStateWidth));
  header.append("  ")
      .append(Padded("unit", kUnitWidth))
      .append("  ")
      .append(Padded("units", kCountsWidth))
      .append("last");
  // \033[K clears the rest of the screen line after the text.
  std::fprintf(stderr, "%s\033[K\n", header.c_str());
  for (const PortLine& line : lines_) {
    std::fprintf(stderr, "%s\033[K\n", BoardLine(line, portWidth_).c_str());
  }
  std::fflush(stderr);
  // The header plus one line per port: three ports give 4, the count EraseBoard moves up next
  // time.
  drawn_ = static_cast<int>(lines_.size()) + 1;
  changed_ = false;
}

StationRecord::StationRecord(const std::string& path) : path_(path) {
  // An empty path leaves file_ null, and Append then writes nothing and reports success.
  if (path.empty()) return;
  file_ = OpenPathFile(path, "a");
  if (file_ == nullptr) {
    throw Failure(kExitBadInput,
                  "cannot append to the record file " + path + ": " + std::strerror(errno));
  }
}

StationRecord::~StationRecord() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string StationRecord::Append(const Json& line) {
  std::lock_guard lock(mutex_);
  if (file_ == nullptr) return "";
  const std::string text = Dump(line) + "\n";
  // The line counts as kept only when every byte was written and SyncFile also succeeded.
  const bool kept =
      std::fwrite(text.data(), 1, text.size(), file_) == text.size() && SyncFile(file_);
  return kept ? "" : "cannot append to the record file " + path_;
}

}  // namespace zazedura::cli
