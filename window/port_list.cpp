// The serial port list: scanned once a second, rebuilt only when the set of ports changed.
#include "window/main_window.h"

namespace zazedura {

bool TForm1::DeviceExists(const std::string& device) const {
  if (setup_.DeviceExists) return setup_.DeviceExists(device);
  return SerialDeviceExists(device);
}

bool TForm1::ScanComPorts() {
  std::vector<SerialPortEntry> present = setup_.ScanPorts ? setup_.ScanPorts() : ScanSerialPorts();
  if (present == comPresent_) return false;
  comPresent_ = std::move(present);
  return true;
}

void TForm1::RebuildComPortList() {
  std::vector<ComboItem> items;
  bool selectedPresent = false;
  for (const SerialPortEntry& port : comPresent_) {
    items.push_back({PortListText(port), port.Name});
    selectedPresent = selectedPresent || port.Name == comPort_;
  }
  if (!selectedPresent && !comPort_.empty() && DeviceExists(comPort_)) {
    items.push_back({comPort_, comPort_});
    selectedPresent = true;
  }
  // A workstation that never chose a port takes the first one, as COM1 is taken there.
  if (comPort_.empty() && !items.empty()) {
    comPort_ = items.front().Port;
    selectedPresent = true;
  }
  if (!selectedPresent && !comPort_.empty()) items.push_back({"(" + comPort_ + "-n/a)", comPort_});
  int selected = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].Port == comPort_) selected = static_cast<int>(i);
  }
  if (items != comboItems_ || selected != comboSelected_) {
    comboItems_ = items;
    comboSelected_ = selected;
    view_.SetComboItems(comboItems_, comboSelected_);
  }
  if (!selectedPresent && session_.IsOpen()) {
    Connect(false);
    // Only a real disconnect is reported; a No to the running-job question keeps the link.
    if (!session_.IsOpen()) ShowStatus("COM port dismounted", kRed, 80, 10);
  }
}

}  // namespace zazedura
