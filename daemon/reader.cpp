#include "reader.h"

#include "board.h"
#include "mfrc522.h"
#include "mqtt.h"
#include "rc522.h"
#include "report.h"

#include <syslog.h>

namespace {

// About a minute of idle passes: 200 ms of sleep and about 16 ms of an
// unanswered request each.
constexpr unsigned CHECK_IDLE_PASSES = 270;
// What a bus with nothing on it reads: MISO floating high, or pulled low.
constexpr uint8_t BUS_ALL_ONES = 0xFF;
constexpr uint8_t BUS_ALL_ZEROS = 0x00;

unsigned idle_passes;
bool failing_before;
bool lost;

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

} // namespace

void reader_start()
{
    InitRc522();
    uint8_t version = ReadRawRC(VersionReg);
    if (version == MFRC522_VERSION_1_0) {
        report(REPORT_BY_MODE, LOG_INFO, "Reader: MFRC522 version 1.0\n");
    } else if (version == MFRC522_VERSION_2_0) {
        report(REPORT_BY_MODE, LOG_INFO, "Reader: MFRC522 version 2.0\n");
    } else if (no_reader(version)) {
        report(REPORT_BY_MODE, LOG_ERR, "No reader answers (VersionReg 0x%02x): check the wiring\n", version);
        lost = true;
        mqtt_reader_health(lost);
    } else {
        report(REPORT_BY_MODE, LOG_INFO, "Reader: VersionReg 0x%02x, not an NXP MFRC522 (a compatible clone?)\n",
               version);
    }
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
        report(REPORT_BY_MODE, LOG_ERR, "Reader lost: %s\n", found.text);
        lost = true;
        mqtt_reader_health(lost);
    }
    InitRc522();
    if (!answers(found))
        return;
    report(REPORT_BY_MODE, LOG_INFO, "Reader back\n");
    lost = false;
    mqtt_reader_health(lost);
}
