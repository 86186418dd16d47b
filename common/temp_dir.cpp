/*
 * Makes a fresh directory, lets callers fill and inspect it by name, and removes the whole tree on
 * destruction. Failures to create or write throw with errno's text, while a failed removal is only
 * printed.
 */
#include "temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr mode_t OPEN_FOLDER_MODE = 0755;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Root's folders go to NOBODY_UID, for a daemon that has given up root.
void hand_over(const std::string &path)
{
    // mkdtemp creates with mode 0700 and mkdir's mode is cut by the umask, so chmod sets it
    // outright.
    if (geteuid() == 0 && (chown(path.c_str(), NOBODY_UID, NOGROUP_GID) == -1 ||
                           chmod(path.c_str(), OPEN_FOLDER_MODE) == -1))
        fail("chown " + path);
}

} // namespace

TempDir::TempDir()
{
    const char *tmp = std::getenv("TMPDIR");
    const std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
                                program_invocation_short_name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable string.
    path_ = pattern;
    if (mkdtemp(path_.data()) == nullptr)
        fail("mkdtemp " + pattern);
    hand_over(path_);
}

TempDir::~TempDir()
{
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, error);
    if (error)
        std::fprintf(stderr, "%s: cannot remove %s: %s\n", program_invocation_short_name, path_.c_str(),
                     error.message().c_str());
}

std::string TempDir::make_dir(const std::string &name) const
{
    const std::string path = file(name);
    if (mkdir(path.c_str(), OPEN_FOLDER_MODE) == -1)
        fail("mkdir " + path);
    hand_over(path);
    return path;
}

void TempDir::write(const std::string &name, const std::string &text) const
{
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here catches a failed open or write, which the stream's destructor would swallow.
    if (!out.flush())
        fail("write " + file(name));
}

std::string TempDir::read(const std::string &name) const
{
    std::ifstream in(file(name), std::ios::binary);
    // An empty file gives "" instead.
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool TempDir::exists(const std::string &name) const
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink exists.
    return lstat(file(name).c_str(), &st) == 0;
}
