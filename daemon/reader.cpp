#include "reader.h"

#include "board.h"
#include "mfrc522.h"
#include "mqtt.h"
#include "rc522.h"
#include "report.h"

#include <algorithm>

namespace {

// About a minute of idle passes: 200 ms of sleep and about 16 ms of an
// unanswered request each.
constexpr unsigned CHECK_IDLE_PASSES = 270;
// What a bus with nothing on it reads: MISO floating high, or pulled low.
constexpr uint8_t BUS_ALL_ONES = 0xFF;
constexpr uint8_t BUS_ALL_ZEROS = 0x00;
// The chip's FIFO, which the bus check fills and reads back whole.
constexpr uint8_t FIFO_BYTES = 64;
// A garbling bus is tried at half the speed, down to this one.
constexpr uint32_t SLOWEST_STEP_KHZ = 1000;

unsigned idle_passes;
bool failing_before;
bool lost;
uint32_t asked_khz;   // the speed the bus is asked to run at now

bool no_reader(uint8_t version)
{
    return version == BUS_ALL_ONES || version == BUS_ALL_ZEROS;
}

// True when the chip answers with its antenna on; otherwise what was found.
bool answers(Message &found)
{
    uint8_t version = ReadRawRC(VersionReg);
    if (no_reader(version)) {
        found.format("VersionReg 0x%02x", version);
        return false;
    }
    if ((ReadRawRC(TxControlReg) & (Tx1RFEn | Tx2RFEn)) == 0) {
        found.format("antenna off");
        return false;
    }
    return true;
}

// Byte i of the bus check: a counter and its complement in turn, so that
// every bit position carries both values many times and each byte differs
// from the one before in its top bits.
uint8_t check_byte(uint8_t i)
{
    const uint8_t count = static_cast<uint8_t>(i / 2);
    return (i & 1) != 0 ? static_cast<uint8_t>(~count) : count;
}

// The FIFO filled and read back: whether the bus carried every byte.
bool bus_carries_data()
{
    WriteRawRC(FIFOLevelReg, FlushBuffer);
    for (uint8_t i = 0; i < FIFO_BYTES; i++)
        WriteRawRC(FIFODataReg, check_byte(i));
    bool same = (ReadRawRC(FIFOLevelReg) & FIFOLevel) == FIFO_BYTES;
    for (uint8_t i = 0; i < FIFO_BYTES; i++)
        same = ReadRawRC(FIFODataReg) == check_byte(i) && same;
    WriteRawRC(FIFOLevelReg, FlushBuffer);
    return same;
}

// After the chip's reset, when a chip answers: at a speed where the bus
// garbles, half that speed (down to the slowest step), the chip reset again
// and the check repeated.  Returns VersionReg as read at the speed kept.
uint8_t check_bus(uint8_t version)
{
    while (!no_reader(version) && !bus_carries_data()) {
        uint32_t garbled_khz = board().spi_bus().clock_khz;
        if (asked_khz <= SLOWEST_STEP_KHZ) {
            report(ReportKind::failure, "SPI data garbled even at %u kHz: check the wiring\n", garbled_khz);
            break;
        }
        asked_khz = std::max(asked_khz / 2, SLOWEST_STEP_KHZ);
        board().spi_set_speed(asked_khz);
        report(ReportKind::failure, "SPI at %u kHz garbles data; trying %u kHz\n", garbled_khz,
               board().spi_bus().clock_khz);
        InitRc522();
        version = ReadRawRC(VersionReg);
    }
    return version;
}

} // namespace

void report_reader_bus()
{
    SpiBus bus = board().spi_bus();
    if (bus.device == nullptr)
        report(ReportKind::notice, "Reader on SPI0 through /dev/mem, %u kHz (divider %u)\n", bus.clock_khz,
               bus.divider);
    else
        report(ReportKind::notice, "Reader on %s (kernel SPI driver), at most %u kHz\n", bus.device,
               bus.clock_khz);
}

void reader_start(uint32_t speed_khz)
{
    asked_khz = speed_khz;
    InitRc522();
    uint8_t version = check_bus(ReadRawRC(VersionReg));
    Message model;
    if (version == MFRC522_VERSION_1_0) {
        model.format("MFRC522 version 1.0");
        report(ReportKind::notice, "Reader: %s\n", model.text);
    } else if (version == MFRC522_VERSION_2_0) {
        model.format("MFRC522 version 2.0");
        report(ReportKind::notice, "Reader: %s\n", model.text);
    } else if (no_reader(version)) {
        model.format("MFRC522 (no answer at start-up)");
        report(ReportKind::failure, "No reader answers (VersionReg 0x%02x): check the wiring\n", version);
        lost = true;
        mqtt_reader_health(lost);
    } else {
        model.format("MFRC522 compatible (VersionReg 0x%02x)", version);
        report(ReportKind::notice, "Reader: VersionReg 0x%02x, not an NXP MFRC522 (a compatible clone?)\n",
               version);
    }
    mqtt_reader_model(model.text);
}

void reader_idle(bool failing)
{
    // A lost chip is set up again at every idle pass until it answers.
    bool due = lost || ++idle_passes >= CHECK_IDLE_PASSES || (failing && !failing_before);
    failing_before = failing;
    if (!due)
        return;
    idle_passes = 0;
    Message found;
    if (!lost) {
        if (answers(found))
            return;
        report(ReportKind::failure, "Reader lost: %s\n", found.text);
        lost = true;
        mqtt_reader_health(lost);
    }
    InitRc522();
    if (!answers(found))
        return;
    report(ReportKind::notice, "Reader back\n");
    lost = false;
    // A knock that browned the chip out may have loosened a wire too.
    (void)check_bus(ReadRawRC(VersionReg));
    mqtt_reader_health(lost);
}
