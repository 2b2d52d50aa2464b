#include <cstdio>

// The command line arrives with its own work; until then the program only says so.
int main() {
  std::puts("zazedura 2.2: the command-line front end is not built yet; run the tests instead.");
  return 0;
}
