/*
 * Holds Output's writers. Result writes to stdout only without --json, Note writes to stderr
 * unless --quiet, and Error always writes to stderr with a program prefix. Finish prints any error
 * and, under --json, prints the collected object with exit_code and error as a single line.
 * UtcTimestamp formats the current time as ISO 8601 UTC.
 */
#include <cstdio>
#include <ctime>

#include "app/cli/cli.h"
#include "firmware/platform.h"

namespace zazedura::cli {

std::string UtcTimestamp() {
  std::tm utc{};
  UtcTime(std::time(nullptr), utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

void Output::Result(const std::string& line) const {
  if (options_.Json) return;
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // Flushing each result line makes it appear at once, even when stdout is a pipe.
  std::fflush(stdout);
}

void Output::Note(const std::string& line) const {
  if (options_.Quiet) return;
  std::fprintf(stderr, "%s\n", line.c_str());
}

void Output::Error(const std::string& line) const {
  std::fprintf(stderr, "zazedura-cli: %s\n", line.c_str());
}

int Output::Finish(int code, const std::string& error) {
  // The error goes to stderr in both modes; under --json it is also stored in the object.
  if (!error.empty()) Error(error);
  if (options_.Json) {
    object_["exit_code"] = code;
    if (!error.empty()) object_["error"] = error;
    // Texts from units and files may hold any byte: never let the dump throw.
    const std::string text = object_.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
  return code;
}

}  // namespace zazedura::cli
