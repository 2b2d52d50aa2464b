// The connected unit as the command line reports it: the window's display texts, and
// the JSON object with the raw fields.
#pragma once

#include <string>

#include "app/cli/cli.h"

namespace zazedura {
struct UnitSnapshot;
}

namespace zazedura::cli {

Json DeviceJson(const UnitSnapshot& unit);

// The device information lines, "Label: text" one a line.
std::string DeviceText(const UnitSnapshot& unit);

}  // namespace zazedura::cli
