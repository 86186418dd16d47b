// Growth: the real time of one tag-line lookup against the size of the
// configuration file, with the matching line last and with no match at all:
// for 4-byte UIDs at each size, for keys of every UID length in the largest
// file, each among tag lines of its length.  And the first lookup after the
// file changed, which reads it whole once more to tell its unused lines;
// and the first lookup after an edit, which waits for the file to be quiet.

#include "bench.h"

#include "config.h"
#include "config_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

// The lookup that callgrind counts (--toggle-collect=bench_lookup).
extern "C" __attribute__((noinline)) int bench_lookup(const char *key, char *value, size_t copy_length)
{
    return find_config_param(key, value, copy_length, 1);
}

namespace bench {

namespace {

constexpr int SIZES[] = {10, 1000, 10000, 100000};
// For the largest file: a quarter of the 4 ms that reading it line by line
// took on the bench machine.
constexpr double GOAL_MS = 1;
// The daemon's copy length for the command of a tag line.
constexpr size_t COMMAND_COPY_LENGTH = 255;

double now_ms()
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) == -1)
        fail("clock_gettime failed");
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The key of the searched tag, whose UID has uid_length bytes.
std::string searched_key(int uid_length)
{
    return tag_key(make_uid(uid_length, 0));
}

// lines tag lines of other tags with UIDs as long as the searched one's, then
// the searched one if wanted.  Keys of one length share their brackets' places
// and, as UIDs of one maker do, all but their last bytes: the search's hardest
// case.
void write_tag_lines(const std::string &path, int lines, int uid_length, bool with_match)
{
    std::mt19937 random(static_cast<unsigned>(lines));
    std::string others;
    for (int i = 0; i < lines - (with_match ? 1 : 0); ++i) {
        // Variants from 2 on: never the searched tag's own UID.
        others += tag_key(make_uid(uid_length, static_cast<unsigned>(2 + random() % 60000))) +
                  " /usr/local/bin/door-open\n";
    }
    if (with_match)
        others += searched_key(uid_length) + " /usr/local/bin/door-open\n";
    write_config(path, "", others);
}

// Real times in ms of repeated calls of one search, the first left out:
// it brings the file into the page cache.
Summary time_search(const std::function<bool()> &search, int repeats, const std::string &what)
{
    std::vector<double> times;
    for (int i = 0; i <= repeats; ++i) {
        double start = now_ms();
        bool ok = search();
        double elapsed = now_ms() - start;
        if (!ok)
            fail(what + " gave the wrong answer");
        if (i > 0)
            times.push_back(elapsed);
    }
    return summarise(times);
}

void open_config(const std::string &config)
{
    close_config_file();
    if (open_config_file(config.c_str()) != 0)
        fail("cannot open " + config);
}

Summary time_lookup(const std::string &config, const std::string &key, bool expect_match, int repeats)
{
    open_config(config);
    char value[COMMAND_COPY_LENGTH];
    return time_search([&] { return bench_lookup(key.c_str(), value, sizeof value) == (expect_match ? 1 : 0); },
                       repeats, "the lookup in " + config);
}

// Each lookup just after the file's modification time changed.
Summary time_lookup_after_a_change(const std::string &config, const std::string &key, int repeats)
{
    open_config(config);
    char value[COMMAND_COPY_LENGTH];
    time_t modified = 1000000000;
    return time_search(
        [&] {
            const struct timespec times[2] = {{0, UTIME_OMIT}, {++modified, 0}};
            if (utimensat(AT_FDCWD, config.c_str(), times, 0) == -1)
                fail(config + ": " + std::strerror(errno));
            return bench_lookup(key.c_str(), value, sizeof value) == 1;
        },
        repeats, "the lookup after a change in " + config);
}

// The first lookup after the file was written in place, on its real stamps:
// it waits until the file has been quiet for a second.
Summary time_first_lookup_after_an_edit(const std::string &config, const std::string &key, int repeats)
{
    set_config_stamp_filter(nullptr);
    open_config(config);
    char value[COMMAND_COPY_LENGTH];
    const Summary summary = time_search(
        [&] {
            const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
            if (utimensat(AT_FDCWD, config.c_str(), now, 0) == -1)
                fail(config + ": " + std::strerror(errno));
            return bench_lookup(key.c_str(), value, sizeof value) == 1;
        },
        repeats, "the first lookup after an edit of " + config);
    set_config_stamp_filter(age_config_stamps);
    return summary;
}

// For comparison: the whole file read with one call and searched with memmem.
Summary time_whole_file_search(const std::string &config, const std::string &key, bool expect_match, int repeats)
{
    std::vector<char> text;
    auto search = [&] {
        int fd = open(config.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd == -1 || fstat(fd, &st) == -1)
            fail(config + ": " + std::strerror(errno));
        text.resize(static_cast<size_t>(st.st_size));
        ssize_t got = read(fd, text.data(), text.size());
        close(fd);
        if (got != st.st_size)
            fail("short read of " + config);
        bool found = memmem(text.data(), text.size(), key.data(), key.size()) != nullptr;
        return found == expect_match;
    };
    return time_search(search, repeats, "the whole-file search in " + config);
}

std::string result_text(const Summary &s, int repeats)
{
    return "median " + format_number(s.median, 3) + " ms, min " + format_number(s.min, 3) + " ms, of " +
           std::to_string(repeats);
}

} // namespace

int run_lookup_once(int lines, int uid_length)
{
    TempDir dir;
    sim::SimBoard sim;   // the lookup reports found lines to syslog
    quiet(sim);
    set_board(sim);
    std::string key = searched_key(uid_length);
    std::string config = dir.file("RC522.conf");
    write_tag_lines(config, lines, uid_length, true);
    open_config(config);
    char value[COMMAND_COPY_LENGTH];
    // The first brings the file into the page cache and is not counted.
    if (find_config_param(key.c_str(), value, sizeof value, 1) != 1 ||
        bench_lookup(key.c_str(), value, sizeof value) != 1)
        fail("the lookup in " + config + " failed");
    close_config_file();
    return 0;
}

int run_lookup()
{
    TempDir dir;
    sim::SimBoard sim;   // the lookup reports found lines to syslog
    quiet(sim);
    set_board(sim);
    const int largest = SIZES[std::size(SIZES) - 1];
    for (int uid_length : UID_LENGTHS) {
        std::string key = searched_key(uid_length);
        for (int lines : SIZES) {
            if (uid_length != UID_LENGTHS[0] && lines != largest)
                continue;
            int repeats = lines >= largest ? 51 : 201;
            std::string name = std::to_string(lines) + " tag lines, " + std::to_string(uid_length) + "-byte UIDs";
            for (bool with_match : {true, false}) {
                std::string config = dir.file("RC522-" + std::to_string(uid_length) + "-" + std::to_string(lines) +
                                              (with_match ? "-match" : "-none"));
                write_tag_lines(config, lines, uid_length, with_match);
                Summary s = time_lookup(config, key, with_match, repeats);
                std::string goal;
                if (lines == largest)
                    goal = "goal <= " + format_number(GOAL_MS, 1) + " ms: " + (s.median <= GOAL_MS ? "met" : "MISSED");
                print_row("4 growth",
                          with_match ? "tag-line lookup, matching line last" : "tag-line lookup, no match", name,
                          result_text(s, repeats), goal);
                if (lines != largest)
                    continue;
                print_row("4 growth",
                          std::string("for comparison: the file read in one call and searched with memmem, ") +
                              (with_match ? "matching line last" : "no match"),
                          name, result_text(time_whole_file_search(config, key, with_match, repeats), repeats), "");
                if (with_match)
                    print_row("4 growth", "tag-line lookup, matching line last, just after the file changed", name,
                              result_text(time_lookup_after_a_change(config, key, repeats), repeats), "");
            }
        }
    }
    // Each costs a second: a few are enough.
    constexpr int edits = 3;
    const std::string edited = dir.file("RC522-edited");
    write_tag_lines(edited, 1000, UID_LENGTHS[0], true);
    print_row("4 growth", "first tag-line lookup after an edit in place (waits until the file is quiet)",
              "1000 tag lines, " + std::to_string(UID_LENGTHS[0]) + "-byte UIDs",
              result_text(time_first_lookup_after_an_edit(edited, searched_key(UID_LENGTHS[0]), edits), edits),
              "a second and a lookup, once per edit");
    close_config_file();
    return 0;
}

} // namespace bench
