// Standard error of a piece of a test: descriptor 2 goes to a temporary file
// while it runs, so that whatever writes to it (stdio or write(2)) is caught.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

inline std::string capture_stderr(const std::function<void()> &run)
{
    std::FILE *file = std::tmpfile();
    if (file == nullptr)
        throw std::runtime_error("capture_stderr: no temporary file");
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    if (saved == -1 || dup2(fileno(file), STDERR_FILENO) == -1) {
        std::fclose(file);
        throw std::runtime_error("capture_stderr: cannot redirect descriptor 2");
    }
    run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    std::rewind(file);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        text.append(buf, n);
    std::fclose(file);
    return text;
}
