// Scenario files, the trace of a run, and syslog lines.
#include "bcm2835_model.h"
#include "reader.h"
#include "row_name.h"
#include "temp_dir.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

using sim::Event;
using sim::Scenario;
using sim::SimBoard;

namespace {

// Rewinds first because the stream has just been written: C requires a repositioning between
// writing and reading on the same stream, and without it the read would start behind the last
// line. Bytes are appended by the count fread returned, so the text comes back whole whatever its
// length.
std::string contents(std::FILE *f)
{
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// Feeds the text to the parser under the made-up file name "run.scn". That name is the prefix of
// the errors, so the expected texts in bad_lines depend on it.
bool parse(const std::string &text, Scenario &s, std::string &error)
{
    std::istringstream in(text);
    return sim::parse_scenario(in, "run.scn", s, error);
}

TEST(Scenario, GoodFileGivesTagsEventsAndBoardFaults)
{
    const char *text =
        "# two tags\n"
        "tag door uid=04a1b2c3 memory=classic key=a0a1a2a3a4a5\n"
        "\n"
        "tag card uid=04112233445566 atqa=4403 sak=20 pages=0102030405060708 crc-error=4 nak=5\n"
        "tag long uid=04010203040506070809 bad-bcc=3 mute-select=2 powerup=0   # trailing comment\n"
        "tag late uid=01020304 powerup=12\n"
        "board no-chip\n"
        "0 enter door\n"
        "0.5 enter card\n"
        "1 wait command\n"
        "1.25 leave door\n"
        "1.25 wait file /run/done\n"
        "1.25 end\n";
    // One Scenario takes both parses of this test. The references below point into s.tags, so the
    // second parse, which refills s, has to stay behind their last use.
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse(text, s, error)) << error;
    ASSERT_EQ(s.tags.size(), 4u);
    const sim::TagSpec &door = s.tags[0], &card = s.tags[1], &lng = s.tags[2];
    EXPECT_EQ(door.uid, (std::vector<uint8_t>{0x04, 0xa1, 0xb2, 0xc3}));
    EXPECT_EQ(door.memory, sim::Memory::classic);
    // The door line gives neither atqa= nor sak=, so this and the next check are of the defaults
    // for a Classic tag with a 4-byte UID.
    EXPECT_EQ(door.atqa, 0x0400);
    EXPECT_EQ(door.sak, 0x08);
    EXPECT_EQ(door.key, (std::array<uint8_t, 6>{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}));
    // A Classic tag has 64 blocks of 16 bytes, 1024 in all, even though the line describes none of
    // them.
    EXPECT_EQ(door.memory_bytes.size(), 64u * 16);
    // Block 3 is the trailer of the first sector and starts with the key, so byte 3 * 16 = 48 must
    // be a0, the first byte of key=.
    EXPECT_EQ(door.memory_bytes[3 * 16], 0xa0) << "the key in the sector trailer";
    // The four digits are read as one number, first byte high: atqa=4403 becomes 0x4403, not
    // 0x0344.
    EXPECT_EQ(card.atqa, 0x4403);
    EXPECT_EQ(card.sak, 0x20);
    // Here the size follows pages=: 16 hex digits make 8 bytes, two pages of 4.
    EXPECT_EQ(card.memory_bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(card.crc_error_page, 4);
    EXPECT_EQ(card.nak_page, 5);
    EXPECT_EQ(lng.uid.size(), 10u);
    // Without memory= and pages= a tag gets 16 pages of 4 bytes.
    EXPECT_EQ(lng.memory_bytes.size(), 16u * 4);
    EXPECT_EQ(lng.bad_bcc_level, 3);
    EXPECT_EQ(lng.mute_select_level, 2);
    // The file gives milliseconds and the spec holds microseconds, so powerup=12 of the tag late
    // must arrive as 12000.
    EXPECT_EQ(door.powerup_us, 5000u) << "the bound of ISO/IEC 14443-3 unless given";
    // An explicit 0 has to stay apart from "not given", which would make it 5000.
    EXPECT_EQ(lng.powerup_us, 0u);
    EXPECT_EQ(s.tags[3].powerup_us, 12000u);
    EXPECT_TRUE(s.no_chip);
    EXPECT_FALSE(s.init_fails);
    // Tag and board lines make no events. Three of the six share the time 1.25: equal times are
    // allowed and keep the order of the file, so the leave comes before the wait and the end comes
    // last.
    ASSERT_EQ(s.events.size(), 6u);
    EXPECT_EQ(s.events[1].kind, Event::Kind::enter);
    EXPECT_EQ(s.events[1].tag, "card");
    EXPECT_DOUBLE_EQ(s.events[1].time_s, 0.5);
    EXPECT_EQ(s.events[2].kind, Event::Kind::wait_command);
    EXPECT_EQ(s.events[3].kind, Event::Kind::leave);
    EXPECT_EQ(s.events[4].kind, Event::Kind::wait_file);
    EXPECT_EQ(s.events[4].path, "/run/done");
    EXPECT_EQ(s.events[5].kind, Event::Kind::end);
    // s still holds a tag late and an end event from the first text. Neither may count against the
    // new one, or this would fail as a duplicate tag or an event after the end.
    EXPECT_TRUE(parse("0 enter late\ntag late uid=01020304\n", s, error)) << "tags may follow their events";
}

TEST(Scenario, BoardLinesNameTheSocTheDeadBusAndBrownOuts)
{
    Scenario s;
    std::string error;
    // A text without board lines, to see the defaults before the next parse changes them.
    ASSERT_TRUE(parse("tag a uid=01020304\n", s, error)) << error;
    EXPECT_EQ(s.soc, "bcm2835");
    EXPECT_FALSE(s.no_chip);
    EXPECT_EQ(s.reader_chip_select, 0) << "the reader on CE0";
    // Board settings may be spread over several lines or follow each other as here, while a board
    // line that starts with a time becomes an event. Only the last two lines therefore count as
    // events.
    ASSERT_TRUE(parse("board soc=bcm2711\nboard no-chip miso=0\nboard reader=ce1\n1 board reset\n2 end\n", s, error))
        << error;
    EXPECT_EQ(s.soc, "bcm2711");
    EXPECT_EQ(s.reader_chip_select, 1);
    EXPECT_TRUE(s.no_chip);
    // The value is the byte read from an undriven line, eight equal bits: miso=0 gives 00 and,
    // further down, miso=1 gives FF.
    EXPECT_EQ(s.floating_miso, 0x00);
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, Event::Kind::reset);
    EXPECT_DOUBLE_EQ(s.events[0].time_s, 1.0);
    ASSERT_TRUE(parse("board no-chip miso=1\n", s, error)) << error;
    EXPECT_EQ(s.floating_miso, 0xFF);
}

TEST(Scenario, BoardLinesGiveThePisRealCases)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse("tag a uid=01020304\n", s, error)) << error;
    EXPECT_FALSE(s.gpiomem);
    EXPECT_FALSE(s.mem_refused);
    EXPECT_FALSE(s.kernel_spi);
    // Garbling is off by default through a limit that stands for "never", not through 0, which the
    // parser refuses as a value.
    EXPECT_EQ(s.garble_above_khz, sim::NEVER_GARBLES);
    EXPECT_EQ(s.firmware_clock_mhz, 0u);
    EXPECT_EQ(s.compatible, "");
    // garble-above appears twice: as a plain board line it sets the value at the start, and with a
    // time in front it becomes an event with a clock of its own. The event must not overwrite the
    // 5000 of the board line.
    ASSERT_TRUE(parse("board gpiomem\nboard mem=refused\nboard kernel-spi\nboard garble-above=5000\n"
                      "board firmware-clock=550\nboard compatible=raspberrypi,4-model-b,brcm,bcm2838\n"
                      "2 board garble-above=1000\n3 end\n",
                      s, error))
        << error;
    EXPECT_TRUE(s.gpiomem);
    EXPECT_TRUE(s.mem_refused);
    EXPECT_TRUE(s.kernel_spi);
    EXPECT_EQ(s.garble_above_khz, 5000u);
    EXPECT_EQ(s.firmware_clock_mhz, 550u);
    // The commas serve two purposes: they join a vendor to its model and separate one pair from
    // the next. Each pair becomes a string with its own NUL, 21 + 1 and 12 + 1 bytes, 35 together.
    // The length must be given, since a std::string made from the bare literal would stop at the
    // first NUL.
    EXPECT_EQ(s.compatible, std::string("raspberrypi,4-model-b\0brcm,bcm2838\0", 35));
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, Event::Kind::garble);
    EXPECT_EQ(s.events[0].khz, 1000u);
    EXPECT_DOUBLE_EQ(s.events[0].time_s, 2.0);
}

TEST(Scenario, FirstStartBoardLines)
{
    Scenario s;
    std::string error;
    // An empty scenario is a valid one and leaves every setting at its default.
    ASSERT_TRUE(parse("\n", s, error)) << error;
    EXPECT_EQ(s.spi0_node, Scenario::Spi0Node::none);
    // Negative means that no time was given. It can't be mistaken for a value from a file, because
    // the parser refuses kernel-spi-after=-1.
    EXPECT_LT(s.kernel_spi_after_s, 0);
    EXPECT_EQ(s.spidev, Scenario::SpidevFault::none);
    EXPECT_FALSE(s.mem_strict);
    ASSERT_TRUE(parse("board spi0-node=okay\nboard kernel-spi-after=2.5\nboard spidev=busy\nboard mem=strict\n", s,
                      error))
        << error;
    EXPECT_EQ(s.spi0_node, Scenario::Spi0Node::okay);
    EXPECT_DOUBLE_EQ(s.kernel_spi_after_s, 2.5);
    EXPECT_EQ(s.spidev, Scenario::SpidevFault::busy);
    EXPECT_TRUE(s.mem_strict);
    // The remaining values of spi0-node and spidev need parses of their own, as each setting holds
    // one value at a time.
    ASSERT_TRUE(parse("board spi0-node=disabled\nboard spidev=missing\n", s, error)) << error;
    EXPECT_EQ(s.spi0_node, Scenario::Spi0Node::disabled);
    EXPECT_EQ(s.spidev, Scenario::SpidevFault::missing);
    ASSERT_TRUE(parse("board spidev=denied\n", s, error)) << error;
    EXPECT_EQ(s.spidev, Scenario::SpidevFault::denied);
}

// A scenario line the parser refuses, and the error it gives.
struct BadLineCase {
    // Labels the row. GoogleTest accepts only letters, digits and underscores in the name of a
    // parameterized test and wants it unique within the suite.
    const char *name;
    // The error is compared whole, with file name and line number, so any change of wording in the
    // parser has to be made here too.
    const char *text, *error;
};

const BadLineCase bad_lines[] = {
    BadLineCase{"uid_too_short", "tag a uid=0102030\n", "run.scn:1: uid must be 8, 14 or 20 hex digits"},
    BadLineCase{"uid_of_6_bytes", "tag a uid=010203040506\n", "run.scn:1: uid must be 8, 14 or 20 hex digits"},
    BadLineCase{"uid_not_hex", "tag a uid=0102030g\n", "run.scn:1: uid must be 8, 14 or 20 hex digits"},
    BadLineCase{"tag_without_uid", "tag a\n", "run.scn:1: tag a has no uid="},
    BadLineCase{"random_uid_with_uid", "tag a random-uid uid=08010203\n", "run.scn:1: tag a has random-uid and uid="},
    BadLineCase{"duplicate_random_uid", "tag a random-uid random-uid\n", "run.scn:1: duplicate random-uid"},
    BadLineCase{"atqa_too_short", "tag a uid=01020304 atqa=44\n", "run.scn:1: atqa must be 4 hex digits"},
    BadLineCase{"sak_too_long", "tag a uid=01020304 sak=123\n", "run.scn:1: sak must be 2 hex digits"},
    BadLineCase{"unknown_memory", "tag a uid=01020304 memory=desfire\n",
                "run.scn:1: unknown memory \"desfire\""},
    BadLineCase{"pages_not_whole", "tag a uid=01020304 pages=010203\n",
                "run.scn:1: pages must be a multiple of 8 hex digits"},
    BadLineCase{"key_too_short", "tag a uid=01020304 key=ffff\n", "run.scn:1: key must be 12 hex digits"},
    BadLineCase{"unknown_key", "tag a uid=01020304 colour=red\n", "run.scn:1: unknown key or fault \"colour\""},
    BadLineCase{"bad_bcc_beyond_level_3", "tag a uid=01020304 bad-bcc=4\n",
                "run.scn:1: bad-bcc must be a cascade level 1 to 3"},
    BadLineCase{"nak_not_a_page", "tag a uid=01020304 nak=x\n",
                "run.scn:1: nak must be a page number 0 to 255"},
    BadLineCase{"powerup_beyond_1000", "tag a uid=01020304 powerup=1001\n",
                "run.scn:1: powerup must be a time in ms, 0 to 1000"},
    BadLineCase{"powerup_not_whole", "tag a uid=01020304 powerup=2.5\n",
                "run.scn:1: powerup must be a time in ms, 0 to 1000"},
    BadLineCase{"wait_for_nothing", "1 wait\n", "run.scn:1: wait needs \"command\" or \"file PATH\""},
    BadLineCase{"wait_file_without_path", "1 wait file\n",
                "run.scn:1: wait needs \"command\" or \"file PATH\""},
    BadLineCase{"wait_forever", "1 wait forever\n", "run.scn:1: wait needs \"command\" or \"file PATH\""},
    BadLineCase{"wait_command_and_more", "1 wait command now\n", "run.scn:1: unexpected \"now\""},
    BadLineCase{"duplicate_uid", "tag a uid=01020304 uid=01020305\n", "run.scn:1: duplicate uid="},
    BadLineCase{"duplicate_tag", "tag a uid=01020304\ntag a uid=01020305\n", "run.scn:2: duplicate tag a"},
    BadLineCase{"unknown_board_line", "board on-fire\n", "run.scn:1: unknown board line \"on-fire\""},
    BadLineCase{"no_chip_without_miso", "board no-chip now\n",
                "run.scn:1: no-chip takes miso=0 or miso=1, not \"now\""},
    BadLineCase{"no_chip_and_more", "board no-chip miso=0 now\n", "run.scn:1: unexpected \"now\""},
    BadLineCase{"unknown_soc", "board soc=bcm2999\n", "run.scn:1: unknown SoC \"bcm2999\""},
    BadLineCase{"garble_above_zero", "board garble-above=0\n",
                "run.scn:1: garble-above must be a clock in kHz, 1 to 1000000"},
    BadLineCase{"garble_above_not_a_number", "board garble-above=fast\n",
                "run.scn:1: garble-above must be a clock in kHz, 1 to 1000000"},
    BadLineCase{"garble_above_event_empty", "1 board garble-above=\n",
                "run.scn:1: garble-above must be a clock in kHz, 1 to 1000000"},
    BadLineCase{"firmware_clock_zero", "board firmware-clock=0\n",
                "run.scn:1: firmware-clock must be a clock in MHz, 1 to 1000"},
    BadLineCase{"firmware_clock_with_unit", "board firmware-clock=500MHz\n",
                "run.scn:1: firmware-clock must be a clock in MHz, 1 to 1000"},
    BadLineCase{"compatible_empty", "board compatible=\n",
                "run.scn:1: compatible takes VENDOR,MODEL entries, comma-separated"},
    BadLineCase{"compatible_vendor_alone", "board compatible=brcm\n",
                "run.scn:1: compatible takes VENDOR,MODEL entries, comma-separated"},
    BadLineCase{"compatible_trailing_comma", "board compatible=brcm,bcm2838,\n",
                "run.scn:1: compatible takes VENDOR,MODEL entries, comma-separated"},
    BadLineCase{"compatible_empty_model", "board compatible=brcm,,a,b\n",
                "run.scn:1: compatible takes VENDOR,MODEL entries, comma-separated"},
    BadLineCase{"gpiomem_and_more", "board gpiomem now\n", "run.scn:1: unexpected \"now\""},
    BadLineCase{"mem_allowed", "board mem=allowed\n", "run.scn:1: unknown board line \"mem=allowed\""},
    BadLineCase{"reader_on_ce2", "board reader=ce2\n", "run.scn:1: unknown board line \"reader=ce2\""},
    BadLineCase{"spi0_node_on", "board spi0-node=on\n",
                "run.scn:1: spi0-node takes okay or disabled, not \"on\""},
    BadLineCase{"spidev_gone", "board spidev=gone\n",
                "run.scn:1: spidev takes missing, denied or busy, not \"gone\""},
    BadLineCase{"kernel_spi_after_nothing", "board kernel-spi-after=\n",
                "run.scn:1: kernel-spi-after must be a time in seconds"},
    BadLineCase{"kernel_spi_after_negative", "board kernel-spi-after=-1\n",
                "run.scn:1: kernel-spi-after must be a time in seconds"},
    BadLineCase{"mem_strict_and_more", "board mem=strict now\n", "run.scn:1: unexpected \"now\""},
    BadLineCase{"board_event_unknown", "1 board explode\n",
                "run.scn:1: a board event is \"board reset\" or \"board garble-above=KHZ\""},
    BadLineCase{"board_reset_and_more", "1 board reset now\n", "run.scn:1: unexpected \"now\""},
    BadLineCase{"time_goes_back", "tag a uid=01020304\n2 enter a\n1 leave a\n", "run.scn:3: time goes back"},
    BadLineCase{"unknown_tag", "tag a uid=01020304\n\n1 enter b\n", "run.scn:3: unknown tag b"},
    BadLineCase{"unknown_event", "1 wave a\n", "run.scn:1: unknown event \"wave\""},
    BadLineCase{"time_not_a_number", "soon enter a\n", "run.scn:1: unknown item \"soon\""},
    BadLineCase{"time_negative", "-1 end\n", "run.scn:1: unknown item \"-1\""},
    BadLineCase{"event_after_end", "1 end\n2 end\n", "run.scn:2: event after end"},
    BadLineCase{"enter_without_tag", "1 enter\n", "run.scn:1: enter needs a tag name"},
};

class BadLine : public ::testing::TestWithParam<BadLineCase> {};

// The error is checked even if the text was wrongly accepted, so that the report also shows what
// the parser said.
TEST_P(BadLine, IsRefusedWithFileAndLine)
{
    Scenario s;
    std::string error;
    EXPECT_FALSE(parse(GetParam().text, s, error));
    EXPECT_EQ(error, GetParam().error);
}

// Each row of the array becomes a test of its own; a new case needs no more than a new row.
INSTANTIATE_TEST_SUITE_P(Lines, BadLine, ::testing::ValuesIn(bad_lines), row_name);

TEST(Scenario, LoadRefusesAMissingFile)
{
    Scenario s;
    std::string error;
    // Goes through load_scenario, since parse starts from a stream that is already open. With no
    // line read, the error has the path and the system's reason but no line number.
    EXPECT_FALSE(sim::load_scenario("/nonexistent/run.scn", s, error));
    EXPECT_EQ(error, "/nonexistent/run.scn: No such file or directory");
}

TEST(Run, TraceLinesAndEndComeAtTheirVirtualTimes)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse("tag a uid=01020304\n0.5 enter a\n1.25 leave a\n2 end\n", s, error)) << error;
    // The board starts at virtual time 0, and its clock moves as the calls below use up time, not
    // with real time.
    SimBoard board(s);
    std::FILE *trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    // Has to come before setup_bus, or the spi-divider line at time 0 would be missing from the
    // trace.
    board.set_trace_file(trace);
    int ends = 0;
    uint64_t end_time = 0;
    // Called by the board in the middle of a sleep. It reads the clock at that moment, which shows
    // whether the sleep stopped at the event or had already jumped to its own end.
    board.on_end = [&] {
        ends++;
        end_time = board.now_ns();
    };
    setup_bus(board);          // spi-divider 26 at time 0
    board.sleep_us(250000);
    board.bcm2835().gpio_fsel(17, GPIO_FSEL_OUTP);
    board.bcm2835().gpio_write(17, 1);
    reader::rd(board, reader::VersionReg);   // one frame
    // One sleep from 0.25 s to 3.25 s passes all three events. Each must take effect and be traced
    // at its own time, in order, rather than at the end of the sleep.
    board.sleep_us(3000000);           // crosses leave and end
    // The callback here only takes notes, so the board runs on after the end event and still
    // traces what is done to it.
    board.bcm2835().gpio_write(17, 0);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(end_time, 2000000000u) << "the clock stops at the end time for on_end";
    EXPECT_EQ(board.frame_count(), 1u);
    EXPECT_EQ(board.gpio_level(17), 0);
    // The last time is 0.25 s and 3 s of sleep plus the microsecond or so that the calls in
    // between took. The end line counts the one register read as a frame.
    EXPECT_EQ(contents(trace), "0.000000 spi-divider 26\n"
                               "0.250000 gpio 17 1\n"
                               "0.500000 enter a\n"
                               "1.250000 leave a\n"
                               "2.000000 end frames=1\n"
                               "3.250001 gpio 17 0\n");
    std::fclose(trace);
}

// A wait holds the virtual clock until what it waits for is there, however
// long that takes in real time.  A child process supplies it a little later.
struct WaitCase {
    const char *name;
    bool for_file;   // else: for the command, a child of this process
};

// Holds nothing itself; the two rows share one test body that chooses its condition by for_file.
class Wait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Wait, HoldsTheClockUntilItsConditionHolds)
{
    const bool for_file = GetParam().for_file;
    const TempDir dir;
    // Only the path is made here. The file must not exist yet, or the wait would have nothing to
    // hold for.
    const std::string path = dir.file("done");
    Scenario s;
    std::string error;
    // The wait stands at 1 s and the end at 2 s, so on_end can run only after the clock has got
    // past the wait.
    ASSERT_TRUE(parse(for_file ? "1 wait file " + path + "\n2 end\n" : "1 wait command\n2 end\n", s, error)) << error;
    SimBoard board(s);
    std::FILE *trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    board.set_trace_file(trace);
    // Empties the output buffers before the fork, so that the child doesn't start with a copy of
    // text the parent has yet to write.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // Real time, not the board's: it gives the parent time to reach the wait before the
        // condition is met.
        usleep(50000);
        if (for_file) {
            // created empty first: the wait is for what is written into it
            std::FILE *f = std::fopen(path.c_str(), "w");
            usleep(50000);
            std::fputs("done\n", f);
            std::fclose(f);
        }
        // Ends the child without exit handlers or a flush of inherited buffers, and keeps it from
        // running on into the rest of the test as a second copy of the test program.
        _exit(0);
    }
    bool held = false;
    // Looks at the condition from outside at virtual time 2 s. A clock that had not been held
    // would get here within moments, with the file missing or empty or the child still asleep.
    board.on_end = [&] {
        std::ifstream written(path);
        std::string line;
        // With WNOHANG, waitpid returns the child's pid only if it has ended and nobody has
        // collected it yet. The board's own wait must therefore notice the end without reaping the
        // child. This call then reaps it.
        held = for_file ? std::getline(written, line) && line == "done" : waitpid(child, nullptr, WNOHANG) == child;
    };
    board.sleep_us(3000000);
    EXPECT_TRUE(held) << "the clock went past the wait";
    // However long the wait lasted in real time, it costs no virtual time: the end still comes at
    // exactly 2 s.
    EXPECT_EQ(contents(trace), for_file ? "1.000000 wait file " + path + "\n2.000000 end frames=0\n"
                                        : "1.000000 wait command\n2.000000 end frames=0\n");
    std::fclose(trace);
    // In the command case on_end has already collected the child. Here it must be done now, so
    // that no child is left over for later tests that wait for the command.
    if (for_file)
        waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Conditions, Wait,
                         ::testing::Values(WaitCase{"file_exists", true}, WaitCase{"command_ended", false}),
                         row_name);

// Counts on this process having no child at this point, which is why the test above reaps its own.
// If the wait held here, nothing would ever release it.
TEST(Run, WaitForTheCommandPassesAtOnceWhenNoneRuns)
{
    Scenario s;
    std::string error;
    ASSERT_TRUE(parse("1 wait command\n2 end\n", s, error)) << error;
    SimBoard board(s);
    int ends = 0;
    board.on_end = [&] { ends++; };
    board.sleep_us(3000000);
    EXPECT_EQ(ends, 1);
}

struct SyslogCase {
    const char *name;
    // Facility and severity or-ed together, as for syslog(3).
    int priority;
    // The line is the whole expected content of the log, with the prefix and the closing line end.
    const char *message, *line;
};

class SyslogLine : public ::testing::TestWithParam<SyslogCase> {};

TEST_P(SyslogLine, NamesThePriorityAndEndsOnce)
{
    const SyslogCase &c = GetParam();
    SimBoard board;
    std::FILE *log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    board.set_syslog_file(log);
    // The message is plain text, not a format: "100% %s" must reach the log unchanged, with no
    // argument looked up for the %s.
    board.syslog(c.priority, c.message);
    EXPECT_EQ(contents(log), c.line);
    std::fclose(log);
}

// A missing line end is added and an existing one not doubled, and even an empty message gives a
// line. A line end inside the message stays, without a second prefix behind it. LOG_EMERG is 0, so
// in that row the priority is the bare facility and must still be named emerg.
INSTANTIATE_TEST_SUITE_P(
    Run, SyslogLine,
    ::testing::Values(
        SyslogCase{"err_with_its_line_end", LOG_DAEMON | LOG_ERR, "Can't init bcm2835!\n",
                   "daemon.err Can't init bcm2835!\n"},
        SyslogCase{"info_without_a_line_end", LOG_DAEMON | LOG_INFO, "Found param. /bin/true",
                   "daemon.info Found param. /bin/true\n"},
        SyslogCase{"emerg_empty", LOG_DAEMON | LOG_EMERG, "", "daemon.emerg \n"},
        SyslogCase{"debug_with_a_format", LOG_DAEMON | LOG_DEBUG, "100% %s", "daemon.debug 100% %s\n"},
        SyslogCase{"warning_of_two_lines", LOG_DAEMON | LOG_WARNING, "a\nb", "daemon.warning a\nb\n"}),
    row_name);

} // namespace
