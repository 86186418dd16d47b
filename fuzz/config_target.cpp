// The configuration lookup and every start-up value on arbitrary file
// contents: keys anywhere, comments, long lines, NUL bytes, no final line end.
// Inputs of odd size are read in pieces of 256 bytes and more, so that lines
// run across the end of a read.

#include "config.h"
#include "fuzz_board.h"
#include "main.h"
#include "mqtt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string config_path;
ChaosBoard quiet(nullptr, 0);
// Numbers of the lines reported too long, in the order reported.
std::vector<unsigned long> long_lines_reported;

// Tag keys of the three UID lengths; the setting keys come from the daemon's table.
const char *const tag_keys[] = {"[04a1b2c3]", "[04a1b2c3d4e5f6]", "[04a1b2c3d4e5f6a7b8c9]"};
// Copy lengths: those the daemon passes, and one shorter than most values.
const size_t copy_lengths[] = {5, 254, 255};

void note_report(const char *message)
{
    unsigned long line;
    char rest[16];
    if (std::sscanf(message, "Config line %lu too long, ignore%15s", &line, rest) == 2)
        long_lines_reported.push_back(line);
}

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool is_lower_hex(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 && !std::isupper(static_cast<unsigned char>(c));
}

// A tag key: '[', 8, 14 or 20 lower-case hex digits, ']'.
bool starts_with_tag_key(std::string_view text)
{
    for (size_t digits : {size_t{8}, size_t{14}, size_t{20}}) {
        if (text.size() < digits + 2 || text[0] != '[' || text[digits + 1] != ']')
            continue;
        bool hex = true;
        for (size_t i = 1; i <= digits; ++i)
            hex = hex && is_lower_hex(text[i]);
        if (hex)
            return true;
    }
    return false;
}

bool starts_with_key(std::string_view text)
{
    if (text[0] == '[')
        return starts_with_tag_key(text);
    for (const char *key : setting_keys)
        if (text[0] == key[0] && text.substr(0, std::strlen(key)) == key)
            return true;
    return false;
}

// The lookup as the file format defines it, written plainly: lines end at a
// line feed; a line of more than 253 characters is ignored whole; a line is
// text up to its first NUL and up to its first '#'; a key counts at its first
// occurrence in a line when no other key starts before it; the first line
// where it counts gives the value after it, without white space around it.
// *line_number: the matching line's number, or one past the last line.
int expected_lookup(std::string_view file, std::string_view key, std::string_view &value, unsigned long &line_number)
{
    constexpr size_t longest_line = 253;
    line_number = 1;
    for (size_t start = 0; start < file.size(); ++line_number) {
        size_t end = file.find('\n', start);
        if (end == std::string_view::npos)
            end = file.size();
        std::string_view line = file.substr(start, end - start);
        start = end + 1;
        if (line.size() > longest_line || line.find(key) == std::string_view::npos)
            continue;
        line = line.substr(0, std::min(line.find('\0'), line.find('#')));
        const size_t found = line.find(key);
        if (found == std::string_view::npos)
            continue;
        bool other_key = false;
        for (size_t at = 0; at < found; ++at)
            other_key = other_key || starts_with_key(line.substr(at));
        if (other_key)
            continue;
        size_t first = found + key.size(), last = line.size();
        while (first < last && is_space(line[first]))
            ++first;
        while (last > first && is_space(line[last - 1]))
            --last;
        value = line.substr(first, last - first);
        return 1;
    }
    return 0;
}

// The lines of the file longer than 253 characters, by number.
std::vector<unsigned long> long_lines(std::string_view file)
{
    std::vector<unsigned long> numbers;
    unsigned long number = 1;
    for (size_t start = 0; start < file.size(); ++number) {
        size_t end = file.find('\n', start);
        if (end == std::string_view::npos)
            end = file.size();
        if (end - start > 253)
            numbers.push_back(number);
        start = end + 1;
    }
    return numbers;
}

// The lookup writes exactly the copy length: the value, then zero bytes.
// Gives the number of the line where the lookup stopped.
unsigned long check_lookup(std::string_view file, const char *key, size_t copy_length)
{
    // Exactly the copy length, so that a byte written past it is caught.
    std::unique_ptr<char[]> destination(new char[copy_length]);
    std::string_view value;
    unsigned long line_number;
    const int expected = expected_lookup(file, key, value, line_number);
    if (find_config_param(key, destination.get(), copy_length, 1) != expected)
        std::abort();
    if (expected == 1) {
        const size_t copied = std::min(value.size(), copy_length);
        if (std::memcmp(destination.get(), value.data(), copied) != 0)
            std::abort();
        for (size_t i = copied; i < copy_length; ++i)
            if (destination[i] != '\0')
                std::abort();
    }
    return line_number;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    leave_root();
    config_path = make_work_dir("tagwatch-fuzz-config") + "/RC522.conf";
    use_config_file(config_path);
    quiet.on_report = note_report;
    set_board(quiet);
    // Made-up broker names must never be looked up or connected to.
    mqtt_keep_offline();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string file(reinterpret_cast<const char *>(data), size);
    set_config_read_size(size % 2 == 1 ? 256 + size % 128 : CONFIG_READ_SIZE);

    replace_file(config_path, file.data(), file.size());
    close_config_file();
    char program[] = "tagwatch";
    char *argv[] = {program, nullptr};
    // Every start-up value; refusing them (status 1) is as good as taking them.
    (void)start_daemon(1, argv);
    if (open_config_file(config_path.c_str()) != 0)
        std::abort();

    // The open stream is now on a file that has been replaced: the lookups
    // follow the path to the new one, where long lines are told anew.
    replace_file(config_path, file.data(), file.size());
    long_lines_reported.clear();
    // Every key once, with a copy length that changes from input to input.
    unsigned long furthest = 0;
    size_t turn = size;
    for (const char *key : setting_keys)
        furthest = std::max(furthest, check_lookup(file, key, copy_lengths[turn++ % std::size(copy_lengths)]));
    for (const char *key : tag_keys)
        furthest = std::max(furthest, check_lookup(file, key, copy_lengths[turn++ % std::size(copy_lengths)]));

    // Each long line before the furthest place a lookup reached, once, in order.
    std::vector<unsigned long> expected_reports;
    for (unsigned long number : long_lines(file))
        if (number < furthest)
            expected_reports.push_back(number);
    if (long_lines_reported != expected_reports)
        std::abort();

    unsigned long long number;
    (void)parse_whole_number(file.c_str(), &number);
    return 0;
}
