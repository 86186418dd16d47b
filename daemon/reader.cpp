#include "reader.h"

#include "board.h"
#include "events.h"
#include "health.h"
#include "mfrc522.h"
#include "rc522.h"
#include "report.h"

#include <algorithm>

namespace {

// About a minute of idle passes: 200 ms of sleep and about 16 ms of an
// unanswered request each.
constexpr unsigned CHECK_IDLE_PASSES = 270;
// A garbling bus is tried at half the speed, down to this one.
constexpr uint32_t SLOWEST_STEP_KHZ = 1000;

unsigned idle_passes;
bool failing_before;
bool lost;
uint32_t asked_khz;   // the speed the bus is asked to run at now
Message model;        // what answered at start-up

// The reader lost now (reason: what was found), or back.
void tell_health(const char *reason)
{
    Event event;
    event.kind = lost ? EventKind::reader_lost : EventKind::reader_back;
    event.reason = reason;
    emit(event);
}

// True when the chip answers with its antenna on; otherwise what was found.
bool answers(Message &found)
{
    uint8_t version = read_version();
    if (no_reader(version)) {
        found.format("VersionReg 0x%02x", version);
        return false;
    }
    if (!antenna_on()) {
        found.format("antenna off");
        return false;
    }
    return true;
}

// After the chip's reset, when a chip answers: at a speed where the bus
// garbles, half that speed (down to the slowest step), the chip reset again
// and the check repeated.  Returns VersionReg as read at the speed kept.
// The chip is reset after the last step too: on a garbling bus a write
// meant for FIFODataReg can land in CommandReg, where a pattern byte may
// power the chip down or start a command.
uint8_t check_bus(uint8_t version)
{
    while (!no_reader(version) && !bus_carries_data()) {
        uint32_t garbled_khz = board().spi_bus().clock_khz;
        if (asked_khz <= SLOWEST_STEP_KHZ) {
            report(ReportKind::failure, "SPI data garbled even at %u kHz: check the wiring\n", garbled_khz);
            InitRc522();
            break;
        }
        asked_khz = std::max(asked_khz / 2, SLOWEST_STEP_KHZ);
        board().spi_set_speed(asked_khz);
        report(ReportKind::failure, "SPI at %u kHz garbles data; trying %u kHz\n", garbled_khz,
               board().spi_bus().clock_khz);
        InitRc522();
        version = read_version();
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
    uint8_t version = check_bus(read_version());
    if (version == MFRC522_VERSION_1_0 || version == MFRC522_VERSION_2_0) {
        model.format("MFRC522 version %s", version == MFRC522_VERSION_1_0 ? "1.0" : "2.0");
        report(ReportKind::notice, "Reader: %s\n", model.text);
    } else if (no_reader(version)) {
        model.format("MFRC522 (no answer at start-up)");
        report(ReportKind::failure, "No reader answers (VersionReg 0x%02x): check the wiring\n", version);
        Message found;
        found.format("VersionReg 0x%02x", version);
        lost = true;
        tell_health(found.text);
    } else {
        model.format("MFRC522 compatible (VersionReg 0x%02x)", version);
        report(ReportKind::notice, "Reader: VersionReg 0x%02x, not an NXP MFRC522 (a compatible clone?)\n",
               version);
    }
}

const char *reader_model()
{
    return model.text;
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
        tell_health(found.text);
    }
    InitRc522();
    if (!answers(found))
        return;
    report(ReportKind::notice, "Reader back\n");
    lost = false;
    // A knock that browned the chip out may have loosened a wire too.
    (void)check_bus(read_version());
    tell_health("");
}
