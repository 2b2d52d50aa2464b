/*
 * Keeps a fixed-size text behind a mutex, cutting anything longer than the buffer, and calls an
 * optional hook with each new text.
 */
#include "link/shared_text.h"

#include <cstdio>
#include <cstring>

namespace zazedura {

void SharedText::Set(const char* text) {
  char changed[kCapacity];
  ChangeHook hook;
  {
    std::lock_guard lock(Lock_);
    // Without a hook the text is stored without comparing it to the old one.
    if (!Hook_) {
      std::snprintf(Text_, sizeof Text_, "%s", text == nullptr ? "" : text);
      return;
    }
    std::snprintf(changed, sizeof changed, "%s", text == nullptr ? "" : text);
    // An unchanged text returns here, so the hook fires only on a real change.
    if (std::strcmp(changed, Text_) == 0) return;
    std::memcpy(Text_, changed, sizeof Text_);
    hook = Hook_;
  }
  // The hook is copied under the lock and called after it is released, so the hook may call Get
  // without deadlocking.
  hook(changed);
}

void SharedText::OnChange(ChangeHook hook) {
  std::lock_guard lock(Lock_);
  Hook_ = std::move(hook);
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
