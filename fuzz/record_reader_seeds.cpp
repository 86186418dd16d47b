// Records the seed corpus of the reader target: the values the simulated
// reader answers to every register read of the target's flow, for a few
// scenes of tags, one file per scene.  Usage: fuzz_record_reader_seeds DIR

#include "fuzz_board.h"
#include "main.h"
#include "mfrc522.h"
#include "reader_flow.h"
#include "sim_board.h"
#include "temp_dir.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The name is also the seed's file name, so two scenes must not share one: the later would
// overwrite the earlier.
struct Scene {
    const char *name;
    std::vector<sim::TagSpec> tags;
};

sim::TagSpec tag(const char *name, std::vector<uint8_t> uid, sim::Memory memory = sim::Memory::ultralight)
{
    return sim::make_tag(name, std::move(uid), memory);
}

// The pointer to member picks which int field of the spec gets the value. t is a copy, so the
// caller's spec stays unchanged.
sim::TagSpec faulty(sim::TagSpec t, int sim::TagSpec::*fault, int where)
{
    t.*fault = where;
    return t;
}

const std::vector<uint8_t> uid4{0x04, 0xa1, 0xb2, 0xc3};
const std::vector<uint8_t> uid7{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
const std::vector<uint8_t> uid10{0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x17, 0x28, 0x39};

std::vector<Scene> scenes()
{
    return {
        {"no-tag", {}},
        {"ultralight-4", {tag("t", uid4)}},
        {"ultralight-7", {tag("t", uid7)}},
        {"ultralight-10", {tag("t", uid10)}},
        {"classic-4", {tag("t", uid4, sim::Memory::classic)}},
        {"two-tags", {tag("a", uid4), tag("b", uid7)}},
        {"crc-error", {faulty(tag("t", uid7), &sim::TagSpec::crc_error_page, 4)}},
        {"nak", {faulty(tag("t", uid7), &sim::TagSpec::nak_page, 0)}},
        {"bad-bcc", {faulty(tag("t", uid7), &sim::TagSpec::bad_bcc_level, 2)}},
        {"mute-select", {faulty(tag("t", uid10), &sim::TagSpec::mute_select_level, 3)}},
    };
}

void nothing(void *) {}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    leave_root();
    const TempDir work;
    const std::string dump_dir = work.file("tags") + "/";
    ChaosBoard quiet(nullptr, 0);
    start_reader_daemon(quiet, work.path(), dump_dir);

    for (const Scene &scene : scenes()) {
        sim::SimBoard chip;
        chip.set_syslog_file(stderr);
        for (const sim::TagSpec &t : scene.tags) {
            chip.add_tag(t);
            chip.enter(t.name);
        }
        set_board(chip);
        // Start-up ran on quiet, so each scene's new chip needs its own bring-up. The pin matches
        // the GPIO=17 of the start-up configuration.
        HardwareSettings hardware;
        hardware.spi_speed_khz = 10000;
        hardware.pin = 17;
        hardware.pin_text = "17";
        if (HW_init(hardware) != 0)
            return 1;
        // Recording starts only after the bring-up: a fuzz input is consumed from the start of
        // reader_flow, and earlier frames would shift every answer.
        chip.record_frames(true);
        reader_flow(nothing, nullptr);
        empty_dir(dump_dir);

        std::vector<uint8_t> reads;
        // Only read frames count, since the fuzz input supplies no answer to a write. The first
        // received byte is dropped because it arrives while the address byte is still going out: a
        // read frame of 3 bytes adds 2 to the seed.
        for (const sim::SpiFrame &frame : chip.frames())
            if (!frame.mosi.empty() && (frame.mosi[0] & SpiRead))
                reads.insert(reads.end(), frame.miso.begin() + 1, frame.miso.end());
        const std::string path = out + "/" + scene.name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        // fclose belongs to the test because buffered bytes may reach the file only then, and a
        // full disk would show up there.
        if (f == nullptr || std::fwrite(reads.data(), 1, reads.size(), f) != reads.size() || std::fclose(f) != 0) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s: %zu reads\n", scene.name, reads.size());
    }
    // The last scene's chip is gone by now and set_board keeps only a pointer, so the current
    // board becomes one that still exists.
    set_board(quiet);
    return 0;
}
