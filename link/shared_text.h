// A 256-character text written by one thread and read by the other.
#pragma once

#include <cstdarg>
#include <functional>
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

  // Called with the new text whenever Set or Format changes it, on the writer's thread
  // and outside the lock. Empty: nothing is called.
  using ChangeHook = std::function<void(const char* text)>;
  void OnChange(ChangeHook hook);

 private:
  mutable std::mutex Lock_;
  char Text_[kCapacity] = {};
  ChangeHook Hook_;
};

}  // namespace zazedura
