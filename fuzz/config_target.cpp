// The configuration lookup and every start-up value on arbitrary file
// contents: keys anywhere, comments, long lines, NUL bytes, no final line end.

#include "config.h"
#include "fuzz_board.h"
#include "main.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string config_path;
ChaosBoard quiet(nullptr, 0);

// The keys the daemon looks up, and tag keys of the three UID lengths.
const char *const keys[] = {
    "GPIO=", "SPI_SPEED=", "UID=", "GID=", "NEW_TAG_PATH=",
    "[04a1b2c3]", "[04a1b2c3d4e5f6]", "[04a1b2c3d4e5f6a7b8c9]",
};
// Copy lengths: those the daemon passes, and one shorter than most values.
const size_t copy_lengths[] = {5, 254, 255};

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The lookup as the file format defines it, written plainly: lines end at a
// line feed; a line of more than 253 characters is ignored whole; a line is
// text up to its first NUL and up to its first '#'; the first line holding
// the key gives the value after it, without white space around it.
int expected_lookup(const std::string &file, const char *key, std::string &value)
{
    constexpr size_t longest_line = 253;
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        if (end == std::string::npos)
            end = file.size();
        std::string line = file.substr(start, end - start);
        start = end + 1;
        if (line.size() > longest_line)
            continue;
        line = line.substr(0, std::min(line.find('\0'), line.find('#')));
        const size_t found = line.find(key);
        if (found == std::string::npos)
            continue;
        size_t first = found + std::strlen(key), last = line.size();
        while (first < last && is_space(line[first]))
            ++first;
        while (last > first && is_space(line[last - 1]))
            --last;
        value = line.substr(first, last - first);
        return 1;
    }
    return 0;
}

// The lookup writes exactly the copy length: the value, then zero bytes.
void check_lookup(const std::string &file, const char *key, size_t copy_length)
{
    // Exactly the copy length, so that a byte written past it is caught.
    std::unique_ptr<char[]> destination(new char[copy_length]);
    std::string value;
    const int expected = expected_lookup(file, key, value);
    if (find_config_param(key, destination.get(), copy_length, 1) != expected)
        std::abort();
    value.resize(copy_length, '\0');
    if (expected == 1 && std::memcmp(destination.get(), value.data(), copy_length) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    leave_root();
    config_path = make_work_dir("tagwatch-fuzz-config") + "/RC522.conf";
    use_config_file(config_path);
    set_board(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    replace_file(config_path, data, size);
    close_config_file();
    char program[] = "tagwatch";
    char *argv[] = {program, nullptr};
    // Every start-up value; refusing them (status 1) is as good as taking them.
    (void)start_daemon(1, argv);
    if (open_config_file(config_path.c_str()) != 0)
        std::abort();

    // The open stream is now on a file that has been replaced: the lookups
    // follow the path to the new one.
    replace_file(config_path, data, size);
    const std::string file(reinterpret_cast<const char *>(data), size);
    for (const char *key : keys)
        for (size_t length : copy_lengths)
            check_lookup(file, key, length);

    unsigned long long number;
    (void)parse_whole_number(file.c_str(), &number);
    return 0;
}
