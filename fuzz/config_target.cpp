// The configuration lookup and every start-up value on arbitrary file
// contents: keys anywhere, comments, long lines, NUL bytes, Windows line
// ends, no final line end, typos.  Inputs of odd size are read in pieces of
// 257 bytes and more, so that lines run across the end of a read.

#include "config.h"
#include "config_testing.h"
#include "fuzz_board.h"
#include "main.h"
#include "mqtt.h"
#include "mqtt_testing.h"
#include "temp_dir.h"

#include <algorithm>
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
// The reports of lines never used, and of lines found, in the order told.
std::vector<std::string> unused_lines_reported;
std::vector<std::string> found_lines_reported;

// Tag keys of the three UID lengths; the setting keys come from the daemon's table.
const char *const tag_keys[] = {"[04a1b2c3]", "[04a1b2c3d4e5f6]", "[04a1b2c3d4e5f6a7b8c9]"};
// Copy lengths: those the daemon passes, and one shorter than most values.
const size_t copy_lengths[] = {5, 254, 255};

void note_report(const char *message)
{
    const std::string_view text(message);
    if (text.starts_with("Config line "))
        unused_lines_reported.emplace_back(text);
    else if (text.starts_with("Found param. "))
        found_lines_reported.emplace_back(text);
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

// Where the first key in the text starts, or npos.
size_t first_key(std::string_view text)
{
    for (size_t at = 0; at < text.size(); ++at)
        if (starts_with_key(text.substr(at)))
            return at;
    return std::string_view::npos;
}

// A tag key with capitals: '[', 8, 14 or 20 hex digits among which a capital, ']'.
bool starts_with_capital_tag_key(std::string_view text)
{
    for (size_t digits : {size_t{8}, size_t{14}, size_t{20}}) {
        if (text.size() < digits + 2 || text[0] != '[' || text[digits + 1] != ']')
            continue;
        bool hex = true, capital = false;
        for (size_t i = 1; i <= digits; ++i) {
            hex = hex && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
            capital = capital || std::isupper(static_cast<unsigned char>(text[i])) != 0;
        }
        if (hex && capital)
            return true;
    }
    return false;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// After blanks, a word of capitals, digits and underscores, blanks and '=';
// or a setting key in lower case.
bool starts_as_a_setting(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && is_blank(text[at]))
        ++at;
    const std::string_view rest = text.substr(at);
    size_t word = 0;
    while (word < rest.size() && (std::isupper(static_cast<unsigned char>(rest[word])) != 0 ||
                                  std::isdigit(static_cast<unsigned char>(rest[word])) != 0 || rest[word] == '_'))
        ++word;
    size_t equals = word;
    while (equals < rest.size() && is_blank(rest[equals]))
        ++equals;
    if (word > 0 && equals < rest.size() && rest[equals] == '=')
        return true;
    for (const char *key : setting_keys) {
        std::string lower(key);
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (rest.starts_with(lower))
            return true;
    }
    return false;
}

// The file's lines, as the daemon reads them: each up to its line feed,
// without one carriage return before it (or at the end of the file); and
// whether it had a line feed.
struct Line {
    std::string_view text;
    bool line_feed;
};

std::vector<Line> lines_of(std::string_view file)
{
    std::vector<Line> lines;
    for (size_t start = 0; start < file.size();) {
        size_t end = file.find('\n', start);
        const bool line_feed = end != std::string_view::npos;
        if (!line_feed)
            end = file.size();
        std::string_view text = file.substr(start, end - start);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        lines.push_back({text, line_feed});
        start = end + 1;
    }
    return lines;
}

// The lookup as the file format defines it, written plainly: lines end at a
// line feed, with one carriage return before it dropped; a line of more than
// 253 characters is ignored whole; a line is text up to its first NUL and up
// to its first '#'; a key counts at its first occurrence in a line when no
// other key starts before it; the first line where it counts gives the value
// after it, without white space around it.  *found: the line as reported.
int expected_lookup(std::string_view file, std::string_view key, std::string_view &value, std::string &found)
{
    constexpr size_t longest_line = 253;
    for (const Line &whole : lines_of(file)) {
        if (whole.text.size() > longest_line || whole.text.find(key) == std::string_view::npos)
            continue;
        const size_t cut = std::min(whole.text.find('\0'), whole.text.find('#'));
        const std::string_view line = whole.text.substr(0, cut);
        const size_t at = line.find(key);
        if (at == std::string_view::npos || first_key(line) != at)
            continue;
        size_t first = at + key.size(), last = line.size();
        while (first < last && is_space(line[first]))
            ++first;
        while (last > first && is_space(line[last - 1]))
            --last;
        value = line.substr(first, last - first);
        found = "Found param. " + std::string(line) + (cut == std::string_view::npos && whole.line_feed ? "\n" : "");
        return 1;
    }
    return 0;
}

// The reports of the lines that the daemon will never use, in file order:
// those too long, and the typos.
std::vector<std::string> unused_lines(std::string_view file)
{
    std::vector<std::string> reports;
    unsigned long number = 0;
    for (const Line &whole : lines_of(file)) {
        ++number;
        char report[160];
        if (whole.text.size() > 253) {
            std::snprintf(report, sizeof report, "Config line %lu too long, ignored\n", number);
            reports.emplace_back(report);
            continue;
        }
        const std::string_view text = whole.text.substr(0, whole.text.find('\0'));
        const std::string_view line = text.substr(0, text.find('#'));
        const size_t key = first_key(line);
        const char *kind = nullptr;
        if (key == std::string_view::npos && starts_as_a_setting(line))
            kind = "no such setting";
        for (size_t at = 0; kind == nullptr && at < std::min(key, line.size()); ++at)
            if (starts_with_capital_tag_key(line.substr(at)))
                kind = "tag keys are lower-case";
        if (kind != nullptr) {
            std::snprintf(report, sizeof report, "Config line %lu: %s: %.*s\n", number, kind,
                          static_cast<int>(std::min(text.size(), size_t{64})), text.data());
            reports.emplace_back(report);
        }
    }
    return reports;
}

// The lookup writes exactly the copy length: the value, then zero bytes;
// the line found is reported as the daemon read it.
void check_lookup(std::string_view file, const char *key, size_t copy_length)
{
    // Exactly the copy length, so that a byte written past it is caught.
    std::unique_ptr<char[]> destination(new char[copy_length]);
    std::string_view value;
    std::string found;
    const int expected = expected_lookup(file, key, value, found);
    found_lines_reported.clear();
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
    if (found_lines_reported != (expected == 1 ? std::vector<std::string>{found} : std::vector<std::string>{}))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    leave_root();
    // In $TMPDIR, which fuzz/run points at a tmpfs.
    static const TempDir work;
    config_path = work.file("RC522.conf");
    use_config_file(config_path);
    quiet.on_report = note_report;
    set_board(quiet);
    // Every input is a file just written: no lookup waits for it to be quiet.
    set_config_stamp_filter(age_config_stamps);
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
    // follow the path to the new one, whose lines never used are told anew,
    // once.
    replace_file(config_path, file.data(), file.size());
    unused_lines_reported.clear();
    // Every key once, with a copy length that changes from input to input.
    size_t turn = size;
    for (const char *key : setting_keys)
        check_lookup(file, key, copy_lengths[turn++ % std::size(copy_lengths)]);
    for (const char *key : tag_keys)
        check_lookup(file, key, copy_lengths[turn++ % std::size(copy_lengths)]);
    if (unused_lines_reported != unused_lines(file))
        std::abort();

    unsigned long long number;
    (void)parse_whole_number(file.c_str(), &number);
    return 0;
}
