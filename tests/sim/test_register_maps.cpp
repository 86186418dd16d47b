// Three register maps name the MFRC522's registers and commands: the driver's
// (driver/mfrc522.h), the chip model's (sim/chip_map.h) and the one these
// tests use to talk to the model (reader.h).  They are checked when test_sim
// is compiled: a name missing from a map that a row names does not compile,
// and neither does a row whose maps give it different values; the compiler
// names the row.
#include "chip_map.h"
#include "mfrc522.h"
#include "reader.h"

#include <cstddef>

namespace {

constexpr int ABSENT = -1;

struct MapRow {
    // Where a map gives another value than the model's, the constant
    // evaluation fails here.
    consteval MapRow(const char *row_name, int chip_value, int driver_value, int tests_value)
        : name(row_name), chip(chip_value), driver(driver_value), tests(tests_value)
    {
        if ((driver != ABSENT && driver != chip) || (tests != ABSENT && tests != chip))
            throw "the maps give this name different values";
    }
    const char *name;
    int chip;     // the model: every register and command of the data sheet
    int driver;   // ABSENT where the driver does not use it
    int tests;    // ABSENT where the tests do not use it
};

#define IN_ALL(name) MapRow{#name, sim::registers::name, ::name, reader::name}
#define NOT_IN_DRIVER(name) MapRow{#name, sim::registers::name, ABSENT, reader::name}

constexpr MapRow registers[] = {
    IN_ALL(CommandReg),         IN_ALL(ComIEnReg),          IN_ALL(ComIrqReg),        IN_ALL(DivIrqReg),
    IN_ALL(ErrorReg),           NOT_IN_DRIVER(Status1Reg),  IN_ALL(Status2Reg),       IN_ALL(FIFODataReg),
    IN_ALL(FIFOLevelReg),       NOT_IN_DRIVER(WaterLevelReg), IN_ALL(ControlReg),     IN_ALL(BitFramingReg),
    IN_ALL(CollReg),            IN_ALL(ModeReg),            IN_ALL(TxModeReg),       IN_ALL(RxModeReg),
    IN_ALL(TxControlReg),       IN_ALL(TxASKReg),           IN_ALL(RxThresholdReg),   IN_ALL(CRCResultRegH),
    IN_ALL(CRCResultRegL),      IN_ALL(RFCfgReg),           IN_ALL(GsNReg),           IN_ALL(CWGsPReg),
    IN_ALL(TModeReg),           IN_ALL(TPrescalerReg),      IN_ALL(TReloadRegH),      IN_ALL(TReloadRegL),
    IN_ALL(VersionReg),
};

// The driver keeps the vendor's names for the commands.
constexpr MapRow commands[] = {
    {"Idle", sim::commands::Idle, PCD_IDLE, reader::Idle},
    {"Mem", sim::commands::Mem, ABSENT, reader::Mem},
    {"GenerateRandomID", sim::commands::GenerateRandomID, ABSENT, reader::GenerateRandomID},
    {"CalcCRC", sim::commands::CalcCRC, PCD_CALCCRC, reader::CalcCRC},
    {"Transmit", sim::commands::Transmit, PCD_TRANSMIT, reader::Transmit},
    {"NoCmdChange", sim::commands::NoCmdChange, ABSENT, reader::NoCmdChange},
    {"Receive", sim::commands::Receive, ABSENT, reader::Receive},
    {"Transceive", sim::commands::Transceive, PCD_TRANSCEIVE, reader::Transceive},
    {"MFAuthent", sim::commands::MFAuthent, PCD_AUTHENT, reader::MFAuthent},
    {"SoftReset", sim::commands::SoftReset, PCD_RESETPHASE, reader::SoftReset},
};

template <size_t N> constexpr bool no_two_share_a_value(const MapRow (&rows)[N])
{
    for (size_t i = 0; i < N; i++)
        for (size_t j = i + 1; j < N; j++)
            if (rows[i].chip == rows[j].chip)
                return false;
    return true;
}

// Each address and each command code names one thing only.
static_assert(no_two_share_a_value(registers), "two registers share an address");
static_assert(no_two_share_a_value(commands), "two commands share a code");

} // namespace
