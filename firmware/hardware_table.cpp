// The hardware table, kept as data: edit a row here when a unit or a firmware line is
// added or renamed. Stems are matched ignoring the case of A..Z and must stand in a
// file name between separators (start, '\', '_', '-', '+' before; '_', '-', '.' after).
// The first stem found in a name wins, so a stem must not contain an earlier one of its
// row. A row without stems accepts its display name as the stem, so those names avoid
// spaces.
// Texts that several units share are named once so that they stay the same.
#include "firmware/hardware_table.h"

#include <algorithm>
#include <array>

namespace zazedura {

namespace {

constexpr char kKavro2[] = "KAVRO2S";
constexpr char kSolmitR[] = "SOLMIT-R";
constexpr char kStenvarDuo[] = "Stenvar Duo";
constexpr char kGessavo2k[] = "Gessavo 2K";
constexpr char kTirselDuplex[] = "Tirsel Duplex";

constexpr char kVandrekStems[] = "vandrek;vdk1";
constexpr char kLomirak3Stems[] = "lomirak3";
constexpr char kKorvaneE2Stems[] = "korv_e2;ke2;e2marine";
constexpr char kKorvaneE6Stems[] = "korv_e6";

constexpr int kNone = kNoSecondKey;

constexpr std::array kRows = {
    HardwareRow{17, kNone, "KAVRO1", ""},
    HardwareRow{72, kNone, kTirselDuplex, "tirdup"},
    HardwareRow{100, kNone, "Ulmaro Twin", "ulmtwin"},
    HardwareRow{103, kNone, kKavro2, ""},
    HardwareRow{133, kNone, kStenvarDuo, "stenduo;sten2"},
    HardwareRow{134, kNone, kGessavo2k, "gessa2;gs2k"},
    HardwareRow{153, kNone, "Vandrek Single", kVandrekStems},
    HardwareRow{154, kNone, "TALVIK-M", ""},
    HardwareRow{155, kNone, "Vandrek Single HV", kVandrekStems},
    HardwareRow{261, kNone, kStenvarDuo, "stenduo2;sten2b"},
    HardwareRow{265, kNone, kKavro2, ""},
    HardwareRow{272, kNone, "ORNIVO4", ""},
    HardwareRow{273, kNone, "Ornivo 4 Sport", "ornivo4s;on4s"},
    HardwareRow{4215, kNone, kGessavo2k, "gessa2k"},
    HardwareRow{4224, kNone, "BRELAN3", ""},
    HardwareRow{4232, kNone, "Brelan 3 Pro", "brelan3p;br3p"},
    HardwareRow{4243, kNone, kSolmitR, ""},
    HardwareRow{4244, kNone, "Faltrix Mono", "faltmono"},
    HardwareRow{4245, kNone, "SOLMIT-K", ""},
    HardwareRow{4246, kNone, kSolmitR, ""},
    HardwareRow{4356, 4357, kTirselDuplex, "tirdup2"},
    HardwareRow{16451, kNone, "Hurvon Race", "hurvrace"},
    HardwareRow{16489, kNone, "Hurvon Street", "hurvstreet"},
    HardwareRow{16515, kNone, "QUENTAR-2", ""},
    HardwareRow{16516, kNone, "QUENTAR-2P", ""},
    HardwareRow{16521, kNone, "DRAVEL6", ""},
    HardwareRow{16522, kNone, "DRAVEL8", ""},
    HardwareRow{16523, kNone, "DRAVEL12", ""},
    HardwareRow{16771, kNone, "VESKORA", ""},
    HardwareRow{17027, kNone, "Lomirak 3 rev.A", kLomirak3Stems},
    HardwareRow{17283, kNone, "Lomirak 3 rev.B", kLomirak3Stems},
    HardwareRow{17539, kNone, "Lomirak 3 rev.C", kLomirak3Stems},
    HardwareRow{17795, kNone, "Lomirak 4", "lomirak4"},
    HardwareRow{21253, kNone, "KORVANE-E1", ""},
    // The trailing ';' is kept on purpose: an empty stem accepts names that begin
    // with '_', '-' or '.' when no other stem is found.
    HardwareRow{21254, kNone, "Korvane E3 ECU", "korv_e3;ke3;e3lite;e3sport;e3marine;"},
    HardwareRow{21255, kNone, "Korvane E2 ECU", kKorvaneE2Stems},
    HardwareRow{21256, kNone, "Korvane E4 ECU", "korv_e4"},
    HardwareRow{21257, kNone, "Korvane E2 ECU Marine", kKorvaneE2Stems},
    HardwareRow{21258, kNone, "Korvane E6 ECU", kKorvaneE6Stems},
    HardwareRow{21259, kNone, "Korvane E6 ECU L", kKorvaneE6Stems},
    HardwareRow{21260, kNone, "Korvane E6 ECU XL", kKorvaneE6Stems},
    HardwareRow{21264, kNone, "KORVANE-E9", ""},
    HardwareRow{24576, kNone, "PELUNA-T", ""},
    HardwareRow{24578, kNone, "PELUNA-T2", ""},
    HardwareRow{24579, kNone, "PELUNA-TX", ""},
    HardwareRow{28672, kNone, "Pravella Module", "pravmod"},
    HardwareRow{65025, kNone, "Rilvo Link Probe", "rilprobe"},
};

}  // namespace

std::span<const HardwareRow> HardwareTable() {
  return kRows;
}

const HardwareRow* FindHardwareRow(uint16_t key) {
  const auto row = std::find_if(kRows.begin(), kRows.end(), [key](const HardwareRow& r) {
    return r.Key == key || r.SecondKey == key;
  });
  return row == kRows.end() ? nullptr : &*row;
}

}  // namespace zazedura
