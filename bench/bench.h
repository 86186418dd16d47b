// tagwatch-bench: measurements of the daemon on the simulated reader and on
// this host.  Every mode prints rows of one Markdown table; bench/run prints
// its head and puts the modes together.
#pragma once

#include "board.h"
#include "main.h"
#include "sim_board.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline constexpr uint64_t NS_PER_US = 1000;

// The daemon's timing as the measurements recognise it in its board calls.
inline constexpr uint16_t AS_WRITTEN_DIVIDER = 0;     // 250000 / 10000000 kHz
inline constexpr uint8_t INDICATOR_PIN = 17;
inline constexpr int UID_LENGTHS[] = {4, 7, 10};

// A UID of 4, 7 or 10 bytes; variants give distinct UIDs of one length.  No
// byte where a cascade tag would continue the UID is 0x88.
std::vector<uint8_t> make_uid(int length, unsigned variant);
// "[04a1b2c3]": the key of the tag's line in the configuration file.
std::string tag_key(const std::vector<uint8_t> &uid);

struct Summary {
    double min = 0, median = 0, p95 = 0, max = 0;
};
// Nearest-rank 95th percentile; the median of an even count is the mean of
// the middle two.  values must not be empty.
Summary summarise(std::vector<double> values);
std::string format_summary(const Summary &s, const char *unit);
std::string format_number(double value, int decimals);
// Nanoseconds in milliseconds.
double ms(uint64_t ns);
// "12 frames", or "10 to 14 frames (median 12)".
std::string frames_text(const Summary &s);

// Whether the bench runs as root, when the daemon must switch to nobody.
bool root();

// A configuration file for the daemon: the indicator pin, the user and group
// lines that root needs, the dump directory when not empty, then tag_lines.
void write_config(const std::string &path, const std::string &dump_dir, const std::string &tag_lines);

// The simulated board the measurements run the daemon on: syslog into
// /dev/null, nothing recorded.
void quiet(sim::SimBoard &sim);
// One of the daemon's sleeps on the simulated board (the idle sleep, or a
// driver's wait that keeps its length): when at_ns falls within it, in two
// parts with happen() between them, so that a tag enters or leaves at its
// time and not at the next board call.
void sleep_through(sim::SimBoard &sim, uint32_t usec, bool idle, bool due, uint64_t at_ns,
                   const std::function<void()> &happen);

// A tag that answers as soon as it enters the field, so that the pass that
// finds it is the one measured.
sim::TagSpec ready_tag(std::string name, std::vector<uint8_t> uid);

// A mosquitto on the loopback that takes anyone, its files in dir; started
// by root it runs as the daemon's user, who can read its configuration.  Its
// pid; the port in *port once it listens.  stop_broker ends and reaps it.
pid_t start_broker(const TempDir &dir, int *port);
void stop_broker(pid_t broker);

// Runs the daemon's start-up on board b with the configuration file; ends
// the process when it fails.
void start_daemon_with(Board &b, const std::string &config);

// Ends the process with a message on standard error.
[[noreturn]] void fail(const std::string &message);

// Far more passes than a step of a measurement takes: the step never ends.
inline constexpr int PASSES_AT_MOST = 1000;

// Polling passes of the daemon until done() holds; fails with what after
// PASSES_AT_MOST.
template <typename Done> void passes_until(Done done, const char *what)
{
    for (int passes = 0; !done(); ++passes) {
        if (passes == PASSES_AT_MOST)
            fail(what);
        poll_pass();
    }
}

// One row of the table.
void print_row(const std::string &figure, const std::string &measurement, const std::string &case_name,
               const std::string &result, const std::string &goal);

// The modes.
int run_model(unsigned presentations);
int run_mqtt(int presentations);
int run_lookup();
// One timed lookup after one that warms up, for callgrind: a key of a UID
// of uid_length bytes among lines tag lines of that length.
int run_lookup_once(int lines, int uid_length);
int run_idle(const char *sim_program, const char *daemon_program, int seconds);
int run_instructions(const std::string &kind, int uid_length, int count);
int run_presence(int uid_length, int removals);
// A pass with this many handled tags lying on the reader, and the pass
// after they all left.
int run_tracked(int tags);
// Taps of tap_ms at irregular gaps; presence: off, a gone time in ms, or mqtt.
int run_taps(int tap_ms, const std::string &presence);
int run_feedback(int presentations);
int run_ndef();

} // namespace bench
