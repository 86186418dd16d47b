/*
 * Splits a run in two: start-up, done once per process because it creates the dump directory, and
 * a flow that can be repeated for each input. The flow talks to whichever board is set at the
 * time, so a caller may swap boards between the two.
 */
#include "reader_flow.h"

#include "config.h"
#include "config_testing.h"
#include "fuzz_board.h"
#include "main.h"
#include "mfrc522.h"
#include "rfid.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

constexpr int Passes = 3;
constexpr uint8_t Block = 4;

} // namespace

void start_reader_daemon(Board &b, const std::string &dir, const std::string &dump_dir)
{
    // An existing directory also aborts, so each start needs a fresh path.
    if (mkdir(dump_dir.c_str(), 0700) == -1)
        std::abort();
    const std::string config = "GPIO=17\nNEW_TAG_PATH=" + dump_dir + "\n";
    const std::string config_path = dir + "/RC522.conf";
    replace_file(config_path, config.data(), config.size());
    use_config_file(config_path);
    set_board(b);
    // The configuration was written just above; with its stamps aged, no lookup waits for the file
    // to settle.
    set_config_stamp_filter(age_config_stamps);
    char program[] = "tagwatch";
    char *argv[] = {program, nullptr};
    if (start_daemon(1, argv) != 0)
        std::abort();
}

void reader_flow(void (*after_pass)(void *), void *context)
{
    // Runs before the first pass, so its register traffic counts towards that pass in after_pass.
    InitRc522();
    for (int pass = 0; pass < Passes; pass++) {
        poll_pass();
        after_pass(context);
    }
    uint8_t block[16] = {};
    const uint8_t key[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t uid[4] = {0x04, 0xa1, 0xb2, 0xc3};
    (void)PcdWrite(Block, block);
    (void)PcdAuthState(PICC_AUTHENT1A, Block, key, uid);
    (void)PcdRead(Block, block);
}
