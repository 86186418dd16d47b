// Temporary folders for the tests, the benchmarks and the fuzz targets: one
// of a program's own, removed with everything in it when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

// The user and group that a daemon (or a fuzz target) started by root
// switches to here: Debian's nobody and nogroup.
inline constexpr uid_t NOBODY_UID = 65534;
inline constexpr gid_t NOGROUP_GID = 65534;

// A fresh folder in $TMPDIR (else /tmp) named after the program that made
// it.  When root makes it, it belongs to NOBODY_UID, so that a daemon that
// has switched to that user can still write and remove in it.  Failures
// throw std::runtime_error.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // A folder in it that NOBODY_UID can write too; its path.
    std::string make_dir(const std::string &name) const;
    void write(const std::string &name, const std::string &text) const;
    // The file's contents; "<missing>" when it cannot be read.
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;

private:
    std::string path_;
};
