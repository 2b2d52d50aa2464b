// What the station shows and keeps: the board of ports, the event stream and the
// record file. Every port's thread reports here; the calls are serialised.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/cli/cli.h"

namespace zazedura::cli {

// One port's line on the board.
struct PortLine {
  std::string Port;
  std::string State = "starting";
  std::string Unit;   // serial and version of the unit on the port
  int Permille = -1;  // the running upload; -1 when none
  std::string Last;   // how the last unit ended
  int Good = 0;
  int Failed = 0;
};

std::string BoardLine(const PortLine& line, std::size_t portWidth);

// Board on a terminal (stderr, redrawn in place), events as plain lines or, with --json,
// as one JSON object per line on stdout.
class StationOutput {
 public:
  StationOutput(const std::vector<std::string>& ports, bool json, bool board);

  void Change(std::size_t port, const std::function<void(PortLine&)>& change);
  // `fields` gain "event", "time" and "port"; `text` is the plain line's wording.
  void Event(std::size_t port, const char* kind, Json fields, const std::string& text);
  // An event of the station itself, with no port.
  void StationEvent(const char* kind, Json fields, const std::string& text);
  // Redraws the board when something changed since.
  void Refresh();

 private:
  void Emit(const std::string& port, const char* kind, Json fields, const std::string& text);
  void EraseBoard();
  void DrawBoard();

  std::mutex mutex_;
  std::vector<PortLine> lines_;
  std::size_t portWidth_ = 4;
  bool json_;
  bool board_;
  bool changed_ = true;
  int drawn_ = 0;  // board lines on the screen now
};

// One JSON line per finished unit, flushed and synced before the next unit starts.
class StationRecord {
 public:
  // Failure 1 when the file cannot be opened for appending; nothing when `path` is empty.
  explicit StationRecord(const std::string& path);
  ~StationRecord();
  StationRecord(const StationRecord&) = delete;
  StationRecord& operator=(const StationRecord&) = delete;

  // Empty on success, else why the line could not be kept.
  std::string Append(const Json& line);

 private:
  std::mutex mutex_;
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace zazedura::cli
