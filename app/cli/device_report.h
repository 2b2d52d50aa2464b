// The connected unit as the command line reports it: the window's display texts, and
// the JSON object with the raw fields.
#pragma once

#include <string>

#include "app/cli/cli.h"

namespace zazedura {
class CVRKchan;
}

namespace zazedura::cli {

// Evaluates the unit's EEPROM services (needs a connected, identified unit).
void RefreshServices(CVRKchan& ch);

Json DeviceJson(const CVRKchan& ch);

// The device information lines, "Label: text" one a line.
std::string DeviceText(const CVRKchan& ch);

}  // namespace zazedura::cli
