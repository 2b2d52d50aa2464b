// A 256-character text written by one thread and read by the other.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

namespace zazedura {

class SharedText {
 public:
  static constexpr int kCapacity = 256;

  void Set(const char* text);
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Clear() { Set(""); }
  std::string Get() const;
  bool Empty() const;
  bool operator==(const char* text) const { return Get() == text; }

 private:
  mutable std::mutex Lock_;
  char Text_[kCapacity] = {};
};

}  // namespace zazedura
