// tagwatch-bench: the measurements behind bench/run.

#include "bench.h"

#include "config_testing.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s model [PRESENTATIONS]\n"
                 "       %s mqtt PRESENTATIONS\n"
                 "       %s lookup\n"
                 "       %s lookup-once TAG-LINES UID-LENGTH\n"
                 "       %s idle TAGWATCH-SIM TAGWATCH SECONDS\n"
                 "       %s instructions idle|known|new UID-LENGTH COUNT\n"
                 "       %s presence UID-LENGTH REMOVALS\n"
                 "       %s tracked TAGS\n"
                 "       %s taps TAP-MS off|GONE-MS|mqtt\n"
                 "       %s feedback PRESENTATIONS\n",
                 program, program, program, program, program, program, program, program, program, program);
    std::exit(2);
}

int number(const char *text, const char *program)
{
    char *end;
    long value = std::strtol(text, &end, 10);
    // The whole text must be a decimal number from 1 to 1000000: "", "12x" and "0" all end in the
    // usage text. A number too big for long comes back from strtol as its limit and fails the
    // range check too, so errno need not be read; what passes fits an int.
    if (end == text || *end != '\0' || value < 1 || value > 1000000)
        usage(program);
    return static_cast<int>(value);
}

int uid_length(const char *text, const char *program)
{
    int length = number(text, program);
    // make_uid relies on this check, as it does not test the length itself.
    if (length != 4 && length != 7 && length != 10)
        usage(program);
    return length;
}

int run(int argc, char **argv)
{
    const char *program = argv[0];
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "model" && argc <= 3)
        return bench::run_model(argc == 3 ? static_cast<unsigned>(number(argv[2], program)) : 400);
    if (mode == "mqtt" && argc == 3)
        return bench::run_mqtt(number(argv[2], program));
    if (mode == "lookup" && argc == 2)
        return bench::run_lookup();
    if (mode == "lookup-once" && argc == 4)
        return bench::run_lookup_once(number(argv[2], program), uid_length(argv[3], program));
    if (mode == "idle" && argc == 5)
        return bench::run_idle(argv[2], argv[3], number(argv[4], program));
    if (mode == "instructions" && argc == 5)
        return bench::run_instructions(argv[2], uid_length(argv[3], program), number(argv[4], program));
    if (mode == "presence" && argc == 4)
        return bench::run_presence(uid_length(argv[2], program), number(argv[3], program));
    if (mode == "tracked" && argc == 3)
        return bench::run_tracked(number(argv[2], program));
    if (mode == "taps" && argc == 4) {
        const std::string presence = argv[3];
        if (presence != "off" && presence != "mqtt")
            (void)number(argv[3], program);
        return bench::run_taps(number(argv[2], program), presence);
    }
    if (mode == "feedback" && argc == 3)
        return bench::run_feedback(number(argv[2], program));
    usage(program);
}

} // namespace

// A temporary folder that cannot be made ends the measurement.
int main(int argc, char **argv)
{
    // The benchmarks write their files just before they run: they measure the
    // daemon on files that stood unchanged for long, and the wait for a file
    // just written only where they say so.
    set_config_stamp_filter(age_config_stamps);
    try {
        return run(argc, argv);
    } catch (const std::runtime_error &error) {
        bench::fail(error.what());
    }
}
