// A chaotic reader: the driver and passes of the daemon's polling loop against
// a chip whose every register read comes from the fuzz input: any FIFO level,
// any RxLastBits, any CollPos, interrupts that never come or always come.
// Nothing may crash, touch memory outside a buffer, or loop beyond the bounds
// the driver sets itself.

#include "fuzz_board.h"
#include "main.h"
#include "reader_flow.h"
#include "temp_dir.h"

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
// SELECT each; the reads of an NDEF message (the capability container's,
// then one for every four pages at most up to page 255, as the reading only
// moves on); four page reads of a dump; HLTA.
constexpr uint64_t CascadeLevels = 3;
constexpr uint64_t AnticollExchanges = 32;
constexpr uint64_t NdefReads = 1 + (255 - 7) / 4 + 1;
constexpr uint64_t DumpReads = 4;
constexpr uint64_t PassEngineRuns = 1 + CascadeLevels * (AnticollExchanges + 1) + NdefReads + DumpReads + 1;
constexpr uint64_t PassCrcRuns = CascadeLevels + 2 * (NdefReads + DumpReads) + 1;
// Besides the runs: the framing writes and CollReg reads of the anticollision,
// and the chip reset before the first pass.
constexpr uint64_t PassFrames = PassEngineRuns * (EngineFrames + 2) + PassCrcRuns * CrcFrames + 64;
// The engine sleeps before every poll; a pass without a tag sleeps once more.
constexpr uint64_t PassSleepUs = PassEngineRuns * EnginePolls * EnginePollUs + NO_TAG_SLEEP_US;

std::string dump_dir;
ChaosBoard quiet(nullptr, 0);

struct PassStart {
    ChaosBoard &chip;
    uint64_t frames;
    uint64_t slept_us;
};

void check_pass(void *context)
{
    PassStart &start = *static_cast<PassStart *>(context);
    if (start.chip.frames - start.frames > PassFrames || start.chip.slept_us - start.slept_us > PassSleepUs)
        std::abort();
    start.frames = start.chip.frames;
    start.slept_us = start.chip.slept_us;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    leave_root();
    // In $TMPDIR, which fuzz/run points at a tmpfs.
    static const TempDir work;
    dump_dir = work.file("tags") + "/";
    start_reader_daemon(quiet, work.path(), dump_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ChaosBoard chip(data, size);
    set_board(chip);
    PassStart start{chip, 0, 0};
    reader_flow(check_pass, &start);
    set_board(quiet);
    empty_dir(dump_dir);
    return 0;
}
