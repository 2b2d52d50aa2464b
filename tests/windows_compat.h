// Test programs on Windows: the POSIX calls the tests use for their own set-up, from the
// C runtime's equivalents. Included in every test source by the Windows build.
#pragma once

#ifdef _WIN32
#include <process.h>
#include <stdio.h>
#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}

#define popen _popen
#define pclose _pclose
// _pclose gives the exit code itself.
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#endif
