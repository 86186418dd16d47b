// tagwatch-sim: the whole tagwatch daemon on the simulated reader.
//
// Only the board differs from the real program: start-up, the polling loop,
// the tag actions, the user and group rules, real commands and real files all
// run as they do on a Raspberry Pi.  The simulator's own options come first;
// everything from the first other argument (or after "--") is the daemon's
// command line.

#include "command.h"
#include "config.h"
#include "main.h"
#include "sim_board.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exit status for a bad simulator command line or scenario; the daemon's own
// failures keep its status 1.
constexpr int EXIT_SIM_USAGE = 2;

struct Options {
    const char *config = nullptr;
    const char *scenario = nullptr;
    const char *speed = "1";
    const char *syslog = nullptr;
    const char *trace = nullptr;
};

struct OptionName {
    const char *name;
    const char *Options::*value;
};

constexpr OptionName option_names[] = {
    {"--config", &Options::config}, {"--scenario", &Options::scenario}, {"--speed", &Options::speed},
    {"--syslog", &Options::syslog}, {"--trace", &Options::trace},
};

const char *program = "tagwatch-sim";

enum class Usage { hide, show };

// A bad simulator command line or scenario: the reason, and the usage when it helps.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(Usage usage, const char *fmt, ...)
{
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stderr, fmt, args);
    va_end(args);
    std::fputc('\n', stderr);
    if (usage == Usage::show)
        std::fprintf(stderr,
                     "usage: %s [--config FILE] [--scenario FILE] [--speed X] [--syslog FILE] [--trace FILE]"
                     " [--] [DAEMON ARGUMENTS]\n",
                     program);
    std::exit(EXIT_SIM_USAGE);
}

// Takes the simulator's options; returns the index of the daemon's first argument.
int parse_options(int argc, char **argv, Options &options)
{
    int i = 1;
    for (; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0)
            return i + 1;
        const OptionName *option = nullptr;
        for (const OptionName &candidate : option_names)
            if (std::strcmp(argv[i], candidate.name) == 0)
                option = &candidate;
        if (option == nullptr)
            break;
        if (i + 1 == argc)
            fail(Usage::show, "%s needs an argument", argv[i]);
        options.*option->value = argv[++i];
    }
    return i;
}

double parse_speed(const char *text)
{
    char *end = nullptr;
    errno = 0;
    double x = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(x) || x <= 0)
        fail(Usage::show, "--speed needs a positive number, not \"%s\"", text);
    return x;
}

// "-" is standard error; other files are not inherited by the tags' commands.
std::FILE *open_output(const char *path, const char *mode)
{
    if (std::strcmp(path, "-") == 0)
        return stderr;
    std::FILE *file = std::fopen(path, mode);
    if (file == nullptr)
        fail(Usage::hide, "cannot open %s: %s", path, std::strerror(errno));
    return file;
}

// The scenario's end: called from inside a board call, so nothing of the
// daemon or the board is torn down; the files are flushed and the process ends.
// Every command still running goes along with its process group; what has
// left the group, or a job of a command that has ended, runs on.
[[noreturn]] void end_run()
{
    end_all_commands();
    std::fflush(nullptr);
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 0)
        program = argv[0];
    if (!fill_standard_streams())
        fail(Usage::hide, "cannot open /dev/null: %s", std::strerror(errno));
    // The daemon's standard output and error, and the commands' output in
    // debug mode, then stay in order in a pipe or a file too.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int first = parse_options(argc, argv, options);
    double speed = parse_speed(options.speed);

    if (options.config != nullptr) {
        if (std::strlen(options.config) >= sizeof config_file)
            fail(Usage::hide, "--config: path longer than %zu characters", sizeof config_file - 1);
        std::strncpy(config_file, options.config, sizeof config_file);
        // The option names the file, whatever the environment says.
        if (unsetenv("TAGWATCH_CONFIG") == -1)
            fail(Usage::hide, "cannot unset TAGWATCH_CONFIG: %s", std::strerror(errno));
    }

    sim::Scenario scenario;
    if (options.scenario != nullptr) {
        std::string error;
        if (!sim::load_scenario(options.scenario, scenario, error))
            fail(Usage::hide, "%s", error.c_str());
    }

    std::FILE *syslog_file = options.syslog ? open_output(options.syslog, "ae") : nullptr;
    std::FILE *trace_file = options.trace ? open_output(options.trace, "we") : nullptr;

    sim::SimBoard sim_board(scenario);
    sim_board.set_speed(speed);
    // At 20 times real time the engine's polls sleep 10 us each: the kernel's
    // default timer slack of 50 us would make every such sleep last several
    // times as long, and a run fall behind its speed.  Where the slack cannot
    // be set, the sleeps only last longer.
    (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    sim_board.set_syslog_file(syslog_file);
    sim_board.set_trace_file(trace_file);
    sim_board.on_end = end_run;
    set_board(sim_board);

    std::vector<char *> daemon_argv{argv[0]};
    daemon_argv.insert(daemon_argv.end(), argv + first, argv + argc);
    daemon_argv.push_back(nullptr);
    return tagwatch_main(static_cast<int>(daemon_argv.size() - 1), daemon_argv.data());
}
