// The production station: one firmware, several ports, a unit after a unit on each,
// unattended, with a record line per unit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"

namespace zazedura {
struct UnitSnapshot;
}

namespace zazedura::cli {

struct StationOptions {
  std::string File;
  std::vector<std::string> Ports;
  std::string Record;
  int Count = 0;  // finished units before the station stops; 0: until Ctrl-C
  bool Yes = false;
  bool ReadBack = false;  // read every written page back, on every bootloader level
};

int Station(const CommonOptions& o, const StationOptions& s);

// What tells one unit from another on a port.
struct UnitIdentity {
  int HwKey = 0;
  std::string Product;
  std::string Serial;
  std::string Version;
  bool operator==(const UnitIdentity&) const = default;
};

UnitIdentity IdentityOf(const UnitSnapshot& unit);

// The unit a port finished last, and whether it has been away since.
struct LastUnit {
  std::optional<UnitIdentity> Identity;
  bool Succeeded = false;
  bool WentAway = false;  // it restarted or stopped answering after it was finished
  // Programmed but not read again: any unit of its hardware key may be it.
  bool KeyOnly = false;
};

// Whether a unit found on the port is taken as a new one. The unit just finished comes
// back after its farewell restart: it is never taken again while it stays, and one that
// was programmed is not taken again even after a restart, only once the port has been
// quiet long enough for it to have been unplugged (which forgets it). A unit known only by
// its hardware key is taken again once it went away.
bool TakeFoundUnit(const LastUnit& last, const UnitIdentity& found);

}  // namespace zazedura::cli
