// What the measurements share: tags, configuration files, the daemon's
// start-up and the table.

#include "bench.h"

#include "config.h"
#include "main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace bench {

namespace {

// Holds ten bytes, as many as the longest length in UID_LENGTHS; shorter UIDs take a prefix, so
// make_uid needs a length from 2 to 10.
constexpr uint8_t UID_BASE[] = {0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29};

} // namespace

bool root()
{
    return geteuid() == 0;
}

std::vector<uint8_t> make_uid(int length, unsigned variant)
{
    std::vector<uint8_t> uid(UID_BASE, UID_BASE + length);
    // The last two bytes are never where a cascade tag is looked for.
    uid[length - 1] = static_cast<uint8_t>(uid[length - 1] ^ (variant & 0xff));
    // Only the low 16 bits of variant count: 0x0102 on four bytes turns b2 c3 into b3 c1, and
    // variant 65536 gives the same UID as 0.
    uid[length - 2] = static_cast<uint8_t>(uid[length - 2] ^ (variant >> 8 & 0xff));
    return uid;
}

std::string tag_key(const std::vector<uint8_t> &uid)
{
    std::string key = "[";
    char hex[3];
    for (uint8_t byte : uid) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        key += hex;
    }
    return key + "]";
}

sim::TagSpec ready_tag(std::string name, std::vector<uint8_t> uid)
{
    sim::TagSpec tag = sim::make_tag(std::move(name), std::move(uid));
    tag.powerup_us = 0;
    return tag;
}

Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    Summary s;
    s.min = values.front();
    s.max = values.back();
    // For n = 5 this is index 2, for n = 4 the mean of indexes 1 and 2.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    // The rank counts from 1 and the index from 0: 51 values give ceil(48.45) = 49, so index 48.
    s.p95 = values[static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n))) - 1];
    return s;
}

std::string format_number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string format_summary(const Summary &s, const char *unit)
{
    // The largest value sets the decimals for all four numbers, so that they line up in one
    // precision.
    int decimals = s.max < 10 ? 2 : 1;
    return "min " + format_number(s.min, decimals) + ", median " + format_number(s.median, decimals) + ", p95 " +
           format_number(s.p95, decimals) + ", max " + format_number(s.max, decimals) + " " + unit;
}

double ms(uint64_t ns)
{
    return static_cast<double>(ns) / 1e6;
}

std::string frames_text(const Summary &s)
{
    if (s.min == s.max)
        return format_number(s.min, 0) + " frames";
    return format_number(s.min, 0) + " to " + format_number(s.max, 0) + " frames (median " +
           format_number(s.median, 0) + ")";
}

void write_config(const std::string &path, const std::string &dump_dir, const std::string &tag_lines)
{
    std::ofstream out(path);
    // As a plain uint8_t the pin would be written as the character with code 17, not as the
    // digits.
    out << "GPIO=" << unsigned{INDICATOR_PIN} << "\n";
    if (root())
        out << "UID=" << NOBODY_UID << "\nGID=" << NOGROUP_GID << "\n";
    if (!dump_dir.empty())
        out << "NEW_TAG_PATH=" << dump_dir << "\n";
    out << tag_lines;
    // Closing first flushes the buffer, so the check below also sees an error in the last write.
    out.close();
    if (!out)
        fail("cannot write " + path);
}

void quiet(sim::SimBoard &sim)
{
    // Opened at the first call and shared by every board after it; it stays open until the process
    // ends.
    static std::FILE *null = std::fopen("/dev/null", "we");
    if (null == nullptr)
        fail(std::string("/dev/null: ") + std::strerror(errno));
    sim.set_syslog_file(null);
}

void sleep_through(sim::SimBoard &sim, uint32_t usec, bool idle, bool due, uint64_t at_ns,
                   const std::function<void()> &happen)
{
    auto sleep = [&](uint32_t part) { idle ? sim.idle_sleep_us(part) : sim.sleep_us(part); };
    const uint64_t now = sim.now_ns();
    if (!due || at_ns >= now + usec * NS_PER_US) {
        sleep(usec);
        return;
    }
    const uint32_t before = at_ns > now ? static_cast<uint32_t>((at_ns - now) / NS_PER_US) : 0;
    sleep(before);
    happen();
    sleep(usec - before);
}

void start_daemon_with(Board &b, const std::string &config)
{
    // An equal size is refused too, as the terminating null needs the last byte of the buffer.
    if (config.size() >= sizeof config_file)
        fail("configuration path too long: " + config);
    std::memcpy(config_file, config.c_str(), config.size() + 1);
    // The board must be in place before start_daemon runs, as the start-up already works on it.
    set_board(b);
    char name[] = "tagwatch";
    char *argv[] = {name, nullptr};
    if (start_daemon(1, argv) != 0)
        fail("the daemon's start-up failed with " + config);
}

void fail(const std::string &message)
{
    // Rows already printed go out before the message does.
    std::fflush(stdout);
    std::fprintf(stderr, "tagwatch-bench: %s\n", message.c_str());
    std::exit(1);
}

void print_row(const std::string &figure, const std::string &measurement, const std::string &case_name,
               const std::string &result, const std::string &goal)
{
    std::printf("| %s | %s | %s | %s | %s |\n", figure.c_str(), measurement.c_str(), case_name.c_str(),
                result.c_str(), goal.c_str());
    // Into a pipe or file stdout is fully buffered; flushing hands over each row as soon as it is
    // measured.
    std::fflush(stdout);
}

} // namespace bench
