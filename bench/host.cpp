// Host cost: CPU time and resident memory of an idle tagwatch-sim, and the
// workloads whose instructions bench/run counts under callgrind; the
// benchmarks' broker.

#include "bench.h"

#include "loopback_port.h"
#include "main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

// Each name is a tag brought into the field for one pass and taken out
// again (powered up at once: the pass is what is counted); without names,
// count idle passes.
void present(sim::SimBoard &sim, const std::vector<std::string> &tags, int count)
{
    if (tags.empty()) {
        for (int i = 0; i < count; ++i)
            poll_pass();
        return;
    }
    // count is not used here: the list itself holds one entry for each pass, and a name may stand
    // in it many times. Each enter is paired with a leave, so the next entry starts from an empty
    // field.
    for (const std::string &tag : tags) {
        sim.enter(tag);
        poll_pass();
        sim.leave(tag);
    }
}

} // namespace

// The part of the run that callgrind counts (--toggle-collect=bench_measure).
extern "C" __attribute__((noinline)) void bench_measure(sim::SimBoard *sim, const std::vector<std::string> *tags,
                                                          int count)
{
    // The C linkage keeps the symbol name plain and noinline keeps the call a real one; callgrind
    // needs both to find the function by name.
    present(*sim, *tags, count);
}

namespace bench {

namespace {

constexpr double GOAL_CORE_PERCENT = 1;
constexpr long GOAL_RESIDENT_KB = 4096;
// A daemon connected to a broker, against one without MQTT.
constexpr double GOAL_MQTT_CPU_TIMES = 1.2;
constexpr long GOAL_MQTT_EXTRA_KB = 2048;

// Runs in the forked child and never returns. It leaves with _exit, so the parent's exit handlers
// and the destructors of its static objects do not run a second time here.
[[noreturn]] void exec_or_die(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // The pointers lead into the strings of args, which must stay unchanged until execvp has taken
    // them.
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    // The program's standard output is thrown away, as it would otherwise land among the table's
    // rows; its standard error stays visible.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd == -1 || dup2(null_fd, STDOUT_FILENO) == -1)
        _exit(126);
    // Comes back only on failure. The parent then sees exit status 127, or 126 when the
    // redirection above failed.
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "tagwatch-bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// Returns in the parent alone. A program that cannot be run is not noticed here but by its exit
// status, once someone waits for it; each pid returned has to be reaped by the caller.
pid_t spawn(const std::vector<std::string> &args)
{
    // With a null argument every output stream is flushed, so the child starts without a copy of
    // pending output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0)
        exec_or_die(args);
    return pid;
}

// A field of /proc/PID/status in kB, or -1.
long status_kb(pid_t pid, const std::string &field)
{
    // A file that cannot be opened yields no lines and so ends in -1, as does a process that has
    // already ended and has no memory fields left. The colon in the comparison makes the whole
    // field name match; from "VmHWM:   3456 kB" stol skips the blanks, stops at the unit and
    // returns 3456.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Adds user and system time: 1 s 200000 µs and 0 s 50000 µs give 1250 ms.
double cpu_ms(const struct rusage &usage)
{
    auto ms = [](const struct timeval &t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Waits for the process; its resource usage, and its status in *status.
struct rusage reap(pid_t pid, int *status)
{
    // wait4 reports the usage of this one child, where getrusage would give the sum of all
    // children reaped so far. A wait that a signal interrupts is simply begun again.
    struct rusage usage;
    pid_t got;
    do
        got = wait4(pid, status, 0, &usage);
    while (got == -1 && errno == EINTR);
    if (got == -1)
        fail(std::string("wait4: ") + std::strerror(errno));
    return usage;
}

// Peak resident memory in kB of a program that only prints its usage text:
// what loading it costs, before any of its work.
long usage_text_kb(const std::string &program)
{
    int status;
    // The unknown option makes the program stop at its usage text with status 1. Any other ending,
    // such as 127 for a program that could not be run, would make the figure meaningless and is
    // refused.
    struct rusage usage = reap(spawn({program, "--no-such-option"}), &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
        fail(program + " did not end with its usage text");
    return usage.ru_maxrss;
}

std::string tag_name(int i)
{
    return "t" + std::to_string(i);
}

} // namespace

pid_t start_broker(const TempDir &dir, int *port)
{
    *port = free_loopback_port();
    if (*port == -1)
        fail(std::string("no free port: ") + std::strerror(errno));
    std::string config = dir.file("broker.conf");
    std::ofstream(config) << "listener " << *port << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n";
    std::vector<std::string> args;
    // setpriv replaces itself with mosquitto, so the pid from spawn is the broker's own and
    // stop_broker's signal reaches it.
    if (root())
        args = {"setpriv", "--reuid=" + std::to_string(NOBODY_UID), "--regid=" + std::to_string(NOGROUP_GID),
                "--clear-groups"};
    // /usr/sbin is often not on an ordinary user's PATH, hence the full path first; the bare name
    // is left to execvp's search.
    args.insert(args.end(), {std::filesystem::exists("/usr/sbin/mosquitto") ? "/usr/sbin/mosquitto" : "mosquitto",
                             "-c", config});
    pid_t pid = spawn(args);
    // Up to 600 tries 100 ms apart give the broker about a minute. Each try takes a new socket, as
    // one whose connect failed cannot portably be used again.
    for (int tries = 0; tries < 600; ++tries) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(*port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An accepted connection is the sign that the broker listens; it is closed at once without
        // sending anything.
        bool listening = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (listening)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fail("mosquitto did not start (scripts/setup-deps installs it)");
}

void stop_broker(pid_t broker)
{
    if (kill(broker, SIGTERM) == -1)
        fail(std::string("kill: ") + std::strerror(errno));
    // The status is not looked at: ending by the signal and ending with an exit code are equally
    // good here.
    int status;
    (void)reap(broker, &status);
}

namespace {

// Counts lines, not occurrences: a line that holds text twice counts once. A file that cannot be
// opened gives 0.
int count_matches(const std::string &path, const std::string &text)
{
    std::ifstream in(path);
    int matches = 0;
    for (std::string line; std::getline(in, line);)
        matches += line.find(text) != std::string::npos;
    return matches;
}

} // namespace

// Runs four simulators side by side with a sleep process over the same span, then turns their CPU
// time and peak memory into rows. Memory is read while they live, CPU time when they are reaped,
// so the order of these steps matters.
int run_idle(const char *sim_program, const char *daemon_program, int seconds)
{
    TempDir dir;
    std::string config = dir.file("RC522.conf");
    write_config(config, "", "");
    int port;
    pid_t broker = start_broker(dir, &port);
    std::string mqtt_config = dir.file("mqtt.conf");
    write_config(mqtt_config, "", "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(port) + "\n");
    std::string mqtt_syslog = dir.file("mqtt.syslog");

    // A working reader, and a bus with nothing on it at either MISO level:
    // the same idle rate is asked of all three.  A working reader connected
    // to a broker, against the first.
    struct Reader {
        const char *name;
        const char *scenario;
        // The paths are references to strings of this function, which have to outlive the array.
        const std::string &config;
        const std::string &syslog;
        pid_t pid = -1;
        double cpu_ms = 0;
    };
    const std::string no_syslog = "/dev/null";
    Reader readers[] = {
        {"working reader, no tag", "", config, no_syslog},
        {"no reader, MISO floating high (board no-chip)", "board no-chip\n", config, no_syslog},
        {"no reader, MISO pulled low (board no-chip miso=0)", "board no-chip miso=0\n", config, no_syslog},
        {"working reader, no tag, connected to an MQTT broker", "", mqtt_config, mqtt_syslog},
    };
    // The array's order counts: index 0 is the baseline for every comparison, and index 3 must
    // stay the MQTT case.
    Reader &with_mqtt = readers[3];
    auto start = std::chrono::steady_clock::now();
    for (Reader &r : readers) {
        std::vector<std::string> args{sim_program, "--config", r.config, "--speed", "1", "--syslog", r.syslog};
        if (*r.scenario != '\0') {
            // The element's index in the array keeps the scenario files apart.
            std::string path = dir.file(std::string("scenario-") + std::to_string(&r - readers));
            std::ofstream(path) << r.scenario;
            args.insert(args.end(), {"--scenario", path});
        }
        r.pid = spawn(args);
    }
    // A process that does nothing but wait shows what a bare process costs; its figures stand
    // beside the daemon's.
    pid_t sleeper = spawn({"sleep", std::to_string(seconds)});
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    int status;
    // With WNOHANG, 0 means still running. Anything else means the daemon did not idle for the
    // whole span.
    for (const Reader &r : readers)
        if (waitpid(r.pid, &status, WNOHANG) != 0)
            fail(std::string(sim_program) + " ended before it was measured");
    // Has to come before the kill, since the kernel drops the memory fields once the process ends.
    long peak_kb = status_kb(readers[0].pid, "VmHWM");
    long mqtt_peak_kb = status_kb(with_mqtt.pid, "VmHWM");
    if (peak_kb < 0 || mqtt_peak_kb < 0)
        fail("no VmHWM for " + std::string(sim_program));
    // No such line means an unconnected daemon was measured, more than one that it had to
    // reconnect; neither is the idle case wanted.
    if (count_matches(mqtt_syslog, "MQTT: connected to") != 1)
        fail("the daemon with MQTT did not connect once: see " + mqtt_syslog);
    for (Reader &r : readers) {
        // SIGKILL cannot be caught, so no shutdown work is added to the CPU time.
        if (kill(r.pid, SIGKILL) == -1)
            fail(std::string("kill: ") + std::strerror(errno));
        r.cpu_ms = cpu_ms(reap(r.pid, &status));
    }
    // Runs from before the first spawn until after the last reap, and so is a little longer than
    // seconds.
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    struct rusage sleep_usage = reap(sleeper, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("sleep failed");

    // Over 30 s the scale is 2: 90 ms of CPU time become 180 ms per minute, which is 0.3 % of a
    // core.
    double scale = 60.0 / elapsed.count();
    std::string how = "tagwatch-sim --speed 1, " + format_number(elapsed.count(), 1) + " s real, scaled to 60 s";
    const double idle_ms = readers[0].cpu_ms;
    for (const Reader &r : readers) {
        double percent = r.cpu_ms / (elapsed.count() * 1e3) * 100;
        std::string goal;
        if (&r == readers)
            goal = "goal < " + format_number(GOAL_CORE_PERCENT, 0) + " %: " +
                   (percent < GOAL_CORE_PERCENT ? "met" : "MISSED");
        else if (&r == &with_mqtt)
            goal = "goal at most " + format_number(GOAL_MQTT_CPU_TIMES, 1) + " times the working reader's: " +
                   format_number(r.cpu_ms / idle_ms, 2) + " times, " +
                   (r.cpu_ms <= GOAL_MQTT_CPU_TIMES * idle_ms ? "met" : "MISSED");
        else
            goal = "goal at most twice the working reader's: " + format_number(r.cpu_ms / idle_ms, 2) + " times, " +
                   (r.cpu_ms <= 2 * idle_ms ? "met" : "MISSED");
        print_row("3 host cost", std::string("CPU time per minute of an idle daemon, ") + r.name, how,
                  format_number(r.cpu_ms * scale, 1) + " ms = " + format_number(percent, 3) +
                      " % of one core (sleep: " + format_number(cpu_ms(sleep_usage) * scale, 1) + " ms)",
                  goal);
    }

    long sim_base_kb = usage_text_kb(sim_program);
    long daemon_base_kb = usage_text_kb(daemon_program);
    // Takes off what the simulator program needs beyond the daemon just to start: with a peak of
    // 5000 kB and bases of 4200 and 3000 kB, 3800 kB remain.
    long estimate_kb = peak_kb - (sim_base_kb - daemon_base_kb);
    auto goal = [](long kb) {
        return "goal < " + std::to_string(GOAL_RESIDENT_KB) + " kB: " + (kb < GOAL_RESIDENT_KB ? "met" : "MISSED");
    };
    print_row("3 host cost", "peak resident memory (VmHWM) of an idle daemon",
              "tagwatch-sim, after " + std::to_string(seconds) + " s idle",
              std::to_string(peak_kb) + " kB (sleep: " + std::to_string(sleep_usage.ru_maxrss) + " kB)",
              goal(peak_kb));
    // May be negative when the MQTT daemon peaked lower, which meets the goal as well.
    long extra_kb = mqtt_peak_kb - peak_kb;
    print_row("3 host cost", "peak resident memory (VmHWM) of an idle daemon connected to an MQTT broker",
              "tagwatch-sim, after " + std::to_string(seconds) + " s idle",
              std::to_string(mqtt_peak_kb) + " kB, " + std::to_string(extra_kb) + " kB more than without MQTT",
              "goal at most " + std::to_string(GOAL_MQTT_EXTRA_KB) + " kB more: " +
                  (extra_kb <= GOAL_MQTT_EXTRA_KB ? "met" : "MISSED"));
    stop_broker(broker);
    print_row("3 host cost", "peak resident memory, program that only prints its usage text",
              "tagwatch and tagwatch-sim", std::to_string(daemon_base_kb) + " kB and " + std::to_string(sim_base_kb) +
              " kB", "");
    print_row("3 host cost", "estimated peak resident memory of the idle real daemon",
              "idle tagwatch-sim less the simulator's share at start",
              std::to_string(estimate_kb) + " kB", goal(estimate_kb));
    return 0;
}

// Sets up one kind of workload, warms it up with a single pass and runs the rest inside
// bench_measure. The checks at the end make sure that the passes did the work they are counted
// for.
int run_instructions(const std::string &kind, int uid_length, int count)
{
    TempDir dir;
    std::string config = dir.file("RC522.conf");
    std::string syslog = dir.file("syslog");
    std::string dumps = dir.make_dir("dumps");
    std::vector<uint8_t> known = make_uid(uid_length, 0);
    write_config(config, dumps, tag_key(known) + " true\n");

    sim::SimBoard sim;
    std::FILE *log = std::fopen(syslog.c_str(), "we");
    if (log == nullptr)
        fail(syslog + ": " + std::strerror(errno));
    sim.set_syslog_file(log);

    // One more than counted: the first warms up the code paths.
    std::vector<std::string> warm_up{tag_name(0)}, measured;
    if (kind == "known") {
        sim.add_tag(ready_tag(tag_name(0), known));
        // The same tag comes back count times, so each pass looks up the same line.
        measured.assign(count, tag_name(0));
    } else if (kind == "new") {
        for (int i = 0; i <= count; ++i) {
            // Variants start at 1, as variant 0 is the UID that has a line in the configuration.
            // With a count of 3, t0 to t3 get variants 1 to 4; t0 is the warm-up and the other
            // three are measured.
            sim.add_tag(ready_tag(tag_name(i), make_uid(uid_length, 1 + i)));
            if (i > 0)
                measured.push_back(tag_name(i));
        }
    } else if (kind == "idle") {
        // Both lists are now empty, which makes present run idle passes: one as warm-up, then
        // count of them.
        warm_up.clear();
    } else {
        fail("unknown workload " + kind);
    }
    start_daemon_with(sim, config);
    // A command's first check then comes after 10 ms of real time, so that
    // the shell has ended by then and the count of checks is repeatable.
    if (kind == "known")
        sim.set_speed(1);
    present(sim, warm_up, 1);
    bench_measure(&sim, &measured, count);

    // The count below reads the file through a stream of its own and would miss lines still in
    // this buffer.
    std::fflush(log);
    // The warm-up pass logs the line too, hence one more than count.
    if (kind == "known" && count_matches(syslog, "Found param. " + tag_key(known)) != count + 1)
        fail("the known tag was not handled at every pass");
    if (kind == "new") {
        auto files = std::filesystem::directory_iterator(dumps);
        // One file for each tag, the warm-up's included: a count of 3 must leave 4.
        if (std::distance(begin(files), end(files)) != count + 1)
            fail("not every new tag was dumped");
    }
    return 0;
}

} // namespace bench
