#include "link/shared_text.h"

#include <cstdio>

namespace zazedura {

void SharedText::Set(const char* text) {
  std::lock_guard lock(Lock_);
  std::snprintf(Text_, sizeof Text_, "%s", text == nullptr ? "" : text);
}

void SharedText::Format(const char* format, ...) {
  char buffer[kCapacity];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Set(buffer);
}

std::string SharedText::Get() const {
  std::lock_guard lock(Lock_);
  return Text_;
}

bool SharedText::Empty() const {
  std::lock_guard lock(Lock_);
  return Text_[0] == '\0';
}

}  // namespace zazedura
