// The configuration lookup and every start-up value on arbitrary file
// contents: keys anywhere, comments, long lines, NUL bytes, no final line end.

#include "config.h"
#include "fuzz_board.h"
#include "main.h"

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
// The copy lengths the daemon passes.
const size_t copy_lengths[] = {5, 254, 255};

bool is_space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A value that fits its destination is what the line holds after the key, up
// to the comment, without white space around it: never a '#' or a line end.
void check_value(const char *value, size_t copy_length)
{
    size_t length = strnlen(value, copy_length);
    if (length == copy_length)
        return;   // cut to the copy length, no terminator: the caller's concern
    if (std::memchr(value, '#', length) != nullptr || std::memchr(value, '\n', length) != nullptr)
        std::abort();
    if (length > 0 && (is_space(value[0]) || is_space(value[length - 1])))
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
    for (const char *key : keys) {
        for (size_t length : copy_lengths) {
            // Exactly the copy length, so that a byte written past it is caught.
            std::unique_ptr<char[]> destination(new char[length]);
            if (find_config_param(key, destination.get(), length, 1) == 1)
                check_value(destination.get(), length);
        }
    }

    std::string text(reinterpret_cast<const char *>(data), size);
    unsigned long long number;
    (void)parse_whole_number(text.c_str(), &number);
    return 0;
}
