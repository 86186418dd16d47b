// Growth: the real time of one tag-line lookup against the size of the
// configuration file, with the matching line last and with no match at all.

#include "bench.h"

#include "config.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace bench {

namespace {

constexpr int SIZES[] = {10, 1000, 10000, 100000};
constexpr double GOAL_MS = 10;   // for the largest file
// The daemon's copy length for the command of a tag line.
constexpr size_t COMMAND_COPY_LENGTH = 255;

double now_ms()
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) == -1)
        fail("clock_gettime failed");
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// lines tag lines of other 7-byte tags, then the searched one if wanted.
void write_tag_lines(const std::string &path, int lines, const std::string &key, bool with_match)
{
    std::mt19937 random(static_cast<unsigned>(lines));
    std::string others;
    for (int i = 0; i < lines - (with_match ? 1 : 0); ++i) {
        // Variants from 2 on: never the searched tag's own UID.
        others += tag_key(make_uid(7, 2 + random() % 60000)) + " /usr/local/bin/door-open\n";
    }
    if (with_match)
        others += key + " /usr/local/bin/door-open\n";
    write_config(path, "", others);
}

// Median real time of one lookup of key, in ms, the file already in the page cache.
double time_lookup(const std::string &config, const std::string &key, bool expect_match, int repeats)
{
    close_config_file();
    if (open_config_file(config.c_str()) != 0)
        fail("cannot open " + config);
    char value[COMMAND_COPY_LENGTH];
    std::vector<double> times;
    for (int i = 0; i <= repeats; ++i) {
        double start = now_ms();
        int found = find_config_param(key.c_str(), value, sizeof value, 1);
        double elapsed = now_ms() - start;
        if (found != (expect_match ? 1 : 0))
            fail("lookup of " + key + " in " + config + " gave " + std::to_string(found));
        if (i > 0)   // the first one warms the page cache
            times.push_back(elapsed);
    }
    return summarise(times).median;
}

} // namespace

int run_lookup()
{
    TempDir dir;
    sim::SimBoard sim;   // the lookup reports found lines to syslog
    quiet(sim);
    set_board(sim);
    std::string key = tag_key(make_uid(4, 0));
    for (int lines : SIZES) {
        int repeats = lines >= 100000 ? 21 : 101;
        for (bool with_match : {true, false}) {
            std::string config = dir.file("RC522-" + std::to_string(lines) + (with_match ? "-match" : "-none"));
            write_tag_lines(config, lines, key, with_match);
            double median = time_lookup(config, key, with_match, repeats);
            std::string goal;
            if (lines == SIZES[std::size(SIZES) - 1]) {
                goal = "goal < " + format_number(GOAL_MS, 0) + " ms: " + (median < GOAL_MS ? "met" : "MISSED");
            }
            print_row("4 growth", with_match ? "tag-line lookup, matching line last" : "tag-line lookup, no match",
                      std::to_string(lines) + " tag lines", "median " + format_number(median, 3) + " ms of " +
                      std::to_string(repeats) + " lookups", goal);
        }
    }
    close_config_file();
    return 0;
}

} // namespace bench
