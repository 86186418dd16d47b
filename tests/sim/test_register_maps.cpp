// Three register maps name the MFRC522's registers and commands: the driver's
// (driver/mfrc522.h), the chip model's (sim/chip_map.h) and the one these
// tests use to talk to the model (reader.h).  A name missing from a map that
// a row names does not compile; an address that differs fails its row.
#include "chip_map.h"
#include "mfrc522.h"
#include "reader.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr int ABSENT = -1;

struct MapRow {
    friend void PrintTo(const MapRow &r, std::ostream *os) { *os << r.name; }
    const char *name;
    int chip;     // the model: every register and command of the data sheet
    int driver;   // ABSENT where the driver does not use it
    int tests;    // ABSENT where the tests do not use it
};

#define IN_ALL(name) MapRow{#name, sim::registers::name, ::name, reader::name}
#define NOT_IN_TESTS(name) MapRow{#name, sim::registers::name, ::name, ABSENT}
#define NOT_IN_DRIVER(name) MapRow{#name, sim::registers::name, ABSENT, reader::name}

const std::vector<MapRow> registers = {
    IN_ALL(CommandReg),         IN_ALL(ComIEnReg),          IN_ALL(ComIrqReg),        IN_ALL(DivIrqReg),
    IN_ALL(ErrorReg),           NOT_IN_DRIVER(Status1Reg),  IN_ALL(Status2Reg),       IN_ALL(FIFODataReg),
    IN_ALL(FIFOLevelReg),       NOT_IN_DRIVER(WaterLevelReg), IN_ALL(ControlReg),     IN_ALL(BitFramingReg),
    IN_ALL(CollReg),            IN_ALL(ModeReg),            NOT_IN_DRIVER(TxModeReg), NOT_IN_DRIVER(RxModeReg),
    IN_ALL(TxControlReg),       IN_ALL(TxASKReg),           IN_ALL(RxThresholdReg),   IN_ALL(CRCResultRegH),
    IN_ALL(CRCResultRegL),      IN_ALL(RFCfgReg),           IN_ALL(GsNReg),           IN_ALL(CWGsPReg),
    IN_ALL(TModeReg),           IN_ALL(TPrescalerReg),      IN_ALL(TReloadRegH),      IN_ALL(TReloadRegL),
    IN_ALL(VersionReg),
};

// The driver keeps the vendor's names for the commands.
const std::vector<MapRow> commands = {
    {"Idle", sim::commands::Idle, PCD_IDLE, reader::Idle},
    {"Mem", sim::commands::Mem, ABSENT, reader::Mem},
    {"GenerateRandomID", sim::commands::GenerateRandomID, ABSENT, reader::GenerateRandomID},
    {"CalcCRC", sim::commands::CalcCRC, PCD_CALCCRC, reader::CalcCRC},
    {"Transmit", sim::commands::Transmit, ABSENT, reader::Transmit},
    {"NoCmdChange", sim::commands::NoCmdChange, ABSENT, reader::NoCmdChange},
    {"Receive", sim::commands::Receive, ABSENT, reader::Receive},
    {"Transceive", sim::commands::Transceive, PCD_TRANSCEIVE, reader::Transceive},
    {"MFAuthent", sim::commands::MFAuthent, PCD_AUTHENT, reader::MFAuthent},
    {"SoftReset", sim::commands::SoftReset, PCD_RESETPHASE, reader::SoftReset},
};

class RegisterMap : public ::testing::TestWithParam<MapRow> {};

TEST_P(RegisterMap, AddressesAgree)
{
    const MapRow &r = GetParam();
    if (r.driver != ABSENT) {
        EXPECT_EQ(r.driver, r.chip) << "driver/mfrc522.h";
    }
    if (r.tests != ABSENT) {
        EXPECT_EQ(r.tests, r.chip) << "tests/sim/reader.h";
    }
}

INSTANTIATE_TEST_SUITE_P(Registers, RegisterMap, ::testing::ValuesIn(registers), row_name);
INSTANTIATE_TEST_SUITE_P(Commands, RegisterMap, ::testing::ValuesIn(commands), row_name);

// Each address and each command code names one thing only.
TEST(RegisterMaps, NoTwoNamesShareAnAddress)
{
    for (const auto *table : {&registers, &commands}) {
        std::set<int> seen;
        for (const MapRow &r : *table)
            EXPECT_TRUE(seen.insert(r.chip).second) << r.name;
    }
}

} // namespace
