// Run as a tag line's command: writes "FD TARGET" for every descriptor it
// was started with into the file named by its argument.  The list is taken
// before that file is opened, since the file may take a free low number.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 3;
    std::string list;
    for (const dirent *entry; (entry = readdir(fds)) != nullptr;) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds))
            continue;
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length < 0)
            return 4;
        list += std::string(entry->d_name) + " " + std::string(target, static_cast<size_t>(length)) + "\n";
    }
    closedir(fds);
    FILE *out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fputs(list.c_str(), out) == EOF || std::fclose(out) != 0)
        return 5;
    return 0;
}
