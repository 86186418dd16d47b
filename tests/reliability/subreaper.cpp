// Becomes a child subreaper, then the program on its command line: the
// setting survives execve, so that a soak under qemu-user, which refuses the
// prctl, still gets the orphans of the daemon's commands.  It tells the
// program so through TAGWATCH_SUBREAPER=1.
//
//   tw_subreaper PROGRAM [ARGUMENT...]

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1 || setenv("TAGWATCH_SUBREAPER", "1", 1) == -1) {
        std::perror("tw_subreaper");
        return 1;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
