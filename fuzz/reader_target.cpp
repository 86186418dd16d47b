// A chaotic reader: the driver and passes of the daemon's polling loop against
// a chip whose every register read comes from the fuzz input: any FIFO level,
// any RxLastBits, any CollPos, interrupts that never come or always come.
// Nothing may crash, touch memory outside a buffer, or loop beyond the bounds
// the driver sets itself.

#include "config.h"
#include "fuzz_board.h"
#include "main.h"
#include "mfrc522.h"
#include "rfid.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// Upper bounds of one pass of the polling loop, from the driver's limits.
// A command engine run: 150 polls, a frame of at most 18 bytes to load and
// at most 18 to collect, and a few register accesses around them.
constexpr uint64_t EnginePolls = 150;
constexpr uint64_t EnginePollUs = 200;
constexpr uint64_t EngineFrames = EnginePolls + 18 + 18 + 16;
// A CRC calculation: at most 16 bytes to load and 255 reads of DivIrqReg.
constexpr uint64_t CrcFrames = 16 + 255 + 8;
// REQA; three cascade levels of at most 32 anticollision exchanges and one
// SELECT each; four page reads of a dump; HLTA.
constexpr uint64_t CascadeLevels = 3;
constexpr uint64_t AnticollExchanges = 32;
constexpr uint64_t DumpReads = 4;
constexpr uint64_t PassEngineRuns = 1 + CascadeLevels * (AnticollExchanges + 1) + DumpReads + 1;
constexpr uint64_t PassCrcRuns = CascadeLevels + 2 * DumpReads + 1;
// Besides the runs: the framing writes and CollReg reads of the anticollision.
constexpr uint64_t PassFrames = PassEngineRuns * (EngineFrames + 2) + PassCrcRuns * CrcFrames + 16;
// The engine sleeps before every poll; a pass without a tag sleeps 200 ms.
constexpr uint64_t PassSleepUs = PassEngineRuns * EnginePolls * EnginePollUs + 200000;

constexpr int Passes = 3;

std::string dump_dir;
ChaosBoard quiet(nullptr, 0);

void checked_pass(ChaosBoard &chip)
{
    const uint64_t frames = chip.frames;
    const uint64_t slept_us = chip.slept_us;
    poll_pass();
    if (chip.frames - frames > PassFrames || chip.slept_us - slept_us > PassSleepUs)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    leave_root();
    const std::string dir = make_work_dir("tagwatch-fuzz-reader");
    dump_dir = dir + "/tags/";
    if (mkdir(dump_dir.c_str(), 0700) == -1)
        std::abort();
    // No tag lines: every tag is new and is dumped, and no command is forked.
    const std::string config = "GPIO=17\nNEW_TAG_PATH=" + dump_dir + "\n";
    const std::string config_path = dir + "/RC522.conf";
    replace_file(config_path, config.data(), config.size());
    use_config_file(config_path);
    set_board(quiet);
    char program[] = "tagwatch";
    char *argv[] = {program, nullptr};
    if (start_daemon(1, argv) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ChaosBoard chip(data, size);
    set_board(chip);
    InitRc522();
    for (int pass = 0; pass < Passes; pass++)
        checked_pass(chip);

    // The driver's commands that the daemon does not use.
    uint8_t block[16] = {};
    const uint8_t key[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t uid[4] = {0x04, 0xa1, 0xb2, 0xc3};
    (void)PcdWrite(4, block);
    (void)PcdAuthState(PICC_AUTHENT1A, 4, key, uid);
    (void)PcdRead(4, block);

    set_board(quiet);
    empty_dir(dump_dir);
    return 0;
}
