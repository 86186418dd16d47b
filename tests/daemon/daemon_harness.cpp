/*
 * Runs the tagwatch daemon on a simulated board in a forked child, so that its globals, board and
 * user database never touch the test process. The child's standard output, error and system log go
 * to files in the test's directory, and whatever the hooks report goes through a pipe; the parent
 * reads the pipe to its end, reaps the child and gathers everything into one Outcome. Inside the
 * child an Observer sits between the daemon and the board, logging pins, idle sleeps and reader
 * frames before or after passing them on. The remaining helpers build scenarios and user databases
 * for such a run, and look in /proc for processes that a run left behind.
 */
#include "daemon_harness.h"

#include "command.h"
#include "command_testing.h"
#include "config.h"
#include "config_testing.h"
#include "main.h"
#include "mfrc522.h"
#include "mqtt.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Longest a child may take before it is taken to hang: a guard, not a measure.
constexpr unsigned CHILD_GUARD_S = 120;

// Reads errno, so it must be called straight after the failing call. It is for the parent side;
// code in the child ends with _exit instead, since an exception there would unwind through a copy
// of the test program.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void redirect(int target, const std::string &path)
{
    // The descriptor opened here closes on exec, but the copy dup2 makes on target does not, so
    // commands started by the daemon still write to the same file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1 || dup2(fd, target) == -1 || close(fd) == -1)
        _exit(125);
}

// In the child: dir's passwd and group in place of the machine's, in a
// mount namespace of its own, so that nothing outside the child sees them.
bool use_user_database(const TempDir &dir, const UserDatabase &users)
{
    dir.write("passwd", users.passwd);
    dir.write("group", users.group);
    // The order matters: the binds may only follow once the namespace is private. The chain stops
    // at the first failure, which leaves errno for the caller to report.
    return private_mount_namespace() &&
           mount(dir.file("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           mount(dir.file("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

void put_result(int fd, const std::string &text)
{
    // A pipe may take only part of the text, so the loop goes on from done. Failure ends the
    // process with status 124, as there is no other way left to report it.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(124);
        done += static_cast<size_t>(n);
    }
}

// Reports through the pipe only when fork succeeds; an empty result therefore means it failed. The
// new process leaves by _exit, so it does not flush stdio buffers copied from its parent.
void put_whether_fork_works(int fd)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        put_result(fd, FORK_WORKS);
    }
}

Outcome run_in_child(const TempDir &dir, const std::function<int(int result_fd)> &body)
{
    int pipe_fds[2];
    // Close-on-exec: the daemon's commands must not hold the pipe open.
    if (pipe2(pipe_fds, O_CLOEXEC) == -1)
        fail("pipe2");
    // Text still buffered at the fork would exist in both processes and be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == -1)
        fail("fork");
    if (pid == 0) {
        close(pipe_fds[0]);
        // If SIGALRM keeps its default action, a hanging child is killed and its Outcome has
        // status 128 + 14 = 142.
        alarm(CHILD_GUARD_S);
        redirect(STDOUT_FILENO, dir.file("stdout"));
        redirect(STDERR_FILENO, dir.file("stderr"));
        int status = body(pipe_fds[1]);
        std::fflush(nullptr);
        _exit(status);
    }
    // The parent's copy of the write end has to go, or the read loop below would never see end of
    // file.
    close(pipe_fds[1]);
    Outcome outcome;
    char buffer[4096];
    // The pipe is emptied before waitpid: a child with more to write than the pipe holds would
    // block, and waiting for it first would never end.
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        outcome.result.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status;
    while (waitpid(pid, &status, 0) == -1)
        if (errno != EINTR)
            fail("waitpid");
    // child_outcome builds a new Outcome from the files and knows nothing of the pipe, so the
    // result is copied over afterwards.
    Outcome ended = child_outcome(dir, status);
    ended.result = outcome.result;
    return ended;
}

Outcome child_outcome(const TempDir &dir, int wait_status)
{
    Outcome outcome;
    // A death by signal is folded into the status as shells do it: SIGKILL, 9, gives 137. An
    // ordinary exit with 137 looks the same.
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    outcome.out = dir.read("stdout");
    outcome.err = dir.read("stderr");
    if (dir.exists("syslog"))
        outcome.syslog = dir.read("syslog");
    return outcome;
}

bool private_mount_namespace()
{
    // A new mount namespace can still share mount events with the old one. Making every mount
    // private, from the root down, keeps later binds from spreading back to the machine.
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string with_dir(std::string text, const TempDir &dir)
{
    // On after the path put in, which may itself hold "DIR".
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.path().size()))
        text.replace(at, 3, dir.path());
    return text;
}

std::string base_config()
{
    // Without root the daemon cannot switch to another user, so the configuration then names none.
    if (geteuid() != 0)
        return "";
    return "UID=" + std::to_string(TEST_UID) + "\nGID=" + std::to_string(TEST_GID) + "\n";
}

namespace {

// Moves the first line of text that begins with start into taken.
void take_line(std::string &text, const std::string &start, std::string &taken)
{
    // The start of the text has no newline before it and is checked on its own. Elsewhere the
    // search includes the newline, which at++ then steps over so that it stays with the previous
    // line. Without a match both strings stay as they are; a last line without a newline is taken
    // to the end of the text.
    size_t at = 0;
    if (text.compare(0, start.size(), start) != 0) {
        at = text.find("\n" + start);
        if (at == std::string::npos)
            return;
        at++;
    }
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    taken += text.substr(at, end - at);
    text.erase(at, end - at);
}

} // namespace

FakeRealClock::FakeRealClock()
{
    struct timespec now;
    wall_start_ns_ = clock_gettime(CLOCK_REALTIME, &now) == 0
                         ? static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec
                         : 0;
}

void FakeRealClock::sleep_us(uint32_t usec)
{
    // Widened before multiplying: 5,000,000 us is 5,000,000,000 ns, more than 32 bits hold.
    monotonic_ns_ += uint64_t{usec} * 1000;
    slept_ns_ += uint64_t{usec} * 1000;
    // With wall_runs off, the wall clock stands still while monotonic time goes on, so a test can
    // tell which of the two the code relies on.
    if (wall_runs)
        wall_ns_ += int64_t{usec} * 1000;
    // Called after the clocks have moved, so the hook sees the time at the end of the sleep.
    if (on_sleep)
        on_sleep();
}

// Everything in the lambda happens in the child, so changes the hooks make to variables do not
// reach the test; they must report through result_fd. Status 125 stands for a failed set-up, other
// values come from the daemon's start or are 0 after the loop.
Outcome run_daemon(const TempDir &dir, const DaemonRun &run)
{
    if (run.write_config)
        dir.write("RC522.conf", run.config);
    Outcome outcome = run_in_child(dir, [&](int result_fd) {
        sim::SimBoard board(run.scenario);
        // Unbuffered: a forked command process must neither lose nor repeat lines.
        FILE *log = std::fopen(dir.file("syslog").c_str(), "we");
        if (log == nullptr || std::setvbuf(log, nullptr, _IONBF, 0) != 0)
            return 125;
        board.set_syslog_file(log);
        FILE *trace = nullptr;
        if (run.trace && ((trace = std::fopen(dir.file("trace").c_str(), "we")) == nullptr))
            return 125;
        board.set_trace_file(trace);
        bool ended = false;
        // Only sets a flag, so the pass in progress finishes and the code after the loop still
        // runs.
        board.on_end = [&ended] { ended = true; };
        Observer observer(board);
        if (run.on_frame)
            observer.on_frame = [&](const std::string &frame) { run.on_frame(board, frame); };
        Board &observed = run.observe ? static_cast<Board &>(observer) : board;
        FakeRealClock unused_clock;
        // The wrapper needs a clock even when the test gives none; unused_clock fills that place
        // and the wrapper is then not installed.
        FakeClockBoard clocked(observed, run.real_clock != nullptr ? *run.real_clock : unused_clock);
        if (run.real_clock != nullptr)
            set_board(clocked);
        else
            set_board(observed);

        // Has to precede start_daemon, so that names looked up during start-up come from the
        // test's database.
        if (run.users != nullptr && !use_user_database(dir, *run.users))
            return 125;
        std::snprintf(config_file, sizeof config_file, "%s", dir.file("RC522.conf").c_str());
        if (run.aged_stamps)
            set_config_stamp_filter(age_config_stamps);
        if (run.command_poll_limit > 0)
            set_command_poll_limit(run.command_poll_limit);
        if (!run.shell.empty())
            set_shell_path(run.shell.c_str());
        if (run.before_start)
            run.before_start();

        std::vector<std::string> args{"tagwatch"};
        args.insert(args.end(), run.args.begin(), run.args.end());
        // The pointers lead into the strings of args, which must not be changed or resized from
        // here on. argc counts args only, without the closing null pointer.
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        int status = start_daemon(static_cast<int>(args.size()), argv.data());
        // Runs after a failed start too, with its status; the loop and the later hooks are then
        // skipped.
        if (run.after_start)
            run.after_start(status, result_fd);
        if (status != 0)
            return status;
        // A negative passes means polling until the scenario's end event; otherwise the loop stops
        // at whichever comes first.
        for (int pass = 0; !ended && (run.passes < 0 || pass < run.passes); ++pass) {
            if (run.before_pass)
                run.before_pass(board);
            poll_pass();
        }
        // In the result the observer's log comes after anything after_start wrote and before what
        // after_loop writes.
        if (run.observe)
            put_result(result_fd, observer.log());
        if (run.after_loop)
            run.after_loop(board, result_fd);
        // Hooks still running when the run ends go with it, and the MQTT
        // client's network thread ends before the board it reports to.
        end_all_commands();
        mqtt_stop();
        return 0;
    });
    // These start-up lines are moved out of both outputs, so tests can compare the rest exactly.
    // When a line was on standard error and in the system log, its field holds both copies,
    // standard error first.
    const std::string reader_line = "Reader: MFRC522 version 2.0\n";
    take_line(outcome.err, reader_line, outcome.reader);
    take_line(outcome.syslog, "daemon.info " + reader_line, outcome.reader);
    take_line(outcome.err, "Reader on ", outcome.bus);
    take_line(outcome.syslog, "daemon.info Reader on ", outcome.bus);
    return outcome;
}

std::string uid_hex(const std::vector<uint8_t> &uid)
{
    std::string hex;
    char digits[3];
    for (uint8_t byte : uid) {
        // Two digits for each byte, leading zero included: 04 a2 becomes "04a2". The third char
        // holds the terminating null.
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

std::string tag_key(const std::vector<uint8_t> &uid)
{
    return "[" + uid_hex(uid) + "]";
}

sim::Scenario scenario_of(const std::vector<Presence> &presences, double end_s)
{
    sim::Scenario scenario;
    std::vector<sim::Event> events;
    for (const Presence &p : presences) {
        auto same_name = [&p](const sim::TagSpec &t) { return t.name == p.tag.name; };
        // A tag that comes and goes several times is listed once, with the spec of its first
        // presence; later presences of that name add events only.
        if (std::none_of(scenario.tags.begin(), scenario.tags.end(), same_name))
            scenario.tags.push_back(p.tag);
        events.push_back({p.enter_s, sim::Event::Kind::enter, p.tag.name});
        // A negative leave_s means the tag stays until the end.
        if (p.leave_s >= 0)
            events.push_back({p.leave_s, sim::Event::Kind::leave, p.tag.name});
    }
    events.push_back({end_s, sim::Event::Kind::end, ""});
    // Stable, so that events at equal times keep the order they were added in: enter before leave,
    // and end after everything else at end_s.
    std::stable_sort(events.begin(), events.end(),
                     [](const sim::Event &a, const sim::Event &b) { return a.time_s < b.time_s; });
    scenario.events = events;
    return scenario;
}

const UserDatabase &test_users()
{
    // The accounts cover the odd cases of group rules: rooted has group 0 as its primary group
    // without being user 0, wheel is in group 0 only as a listed member, and wheel's own group
    // 4201 has no entry.
    static const UserDatabase users{
        "root:x:0:0:root:/root:/bin/sh\n"
        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
        "member:x:4000:4000::/var/lib/member:/usr/sbin/nologin\n"
        "rooted:x:4200:0::/nonexistent:/usr/sbin/nologin\n"
        "wheel:x:4201:4201::/nonexistent:/usr/sbin/nologin\n",
        "root:x:0:wheel\n"
        "member:x:4000:\n"
        "audio:x:4101:nobody,member\n"
        "gpio:x:4102:member\n"
        "spi:x:4103:root,nobody\n"
        "staff:x:4104:root\n"
        "nogroup:x:65534:\n",
    };
    return users;
}

bool set_root_groups()
{
    // Replaces the supplementary groups of the calling process, so it belongs in a child. The
    // count passed to setgroups must match this array.
    const gid_t groups[] = {0, SPI_GID, STAFF_GID};
    return setgroups(3, groups) == 0;
}

std::string user_switch_unavailable()
{
    return geteuid() != 0 ? "needs root: only root can switch to another user" : "";
}

std::string user_database_unavailable()
{
    if (std::string reason = user_switch_unavailable(); !reason.empty())
        return reason;
    // A static, so the probe child runs once per test program and later calls reuse its answer. An
    // empty string means the database can be used.
    static const std::string reason = [] {
        // The probe's group is found only when the database of its own is the one read.
        const UserDatabase probe{"root:x:0:0::/root:/bin/sh\n", "root:x:0:\ntw-probe:x:4999:\n"};
        TempDir dir;
        Outcome o = run_in_child(dir, [&](int fd) {
            if (!use_user_database(dir, probe)) {
                // A failed mount sends its error text; a mount that worked but was not read exits
                // with 1 and an empty result, which is how the two reasons are told apart below.
                put_result(fd, std::strerror(errno));
                return 1;
            }
            return getgrnam("tw-probe") != nullptr ? 0 : 1;
        });
        if (o.status == 0)
            return std::string();
        return "skipped: no user database of the test's own (a mount namespace: " +
               (o.result.empty() ? std::string("the machine's database still read") : o.result) + ")";
    }();
    return reason;
}

void insert_event(sim::Scenario &scenario, const sim::Event &event)
{
    // The events must already be sorted by time. The new one goes after those at the same time, so
    // one inserted at exactly the end event's time lands behind it.
    auto later = std::upper_bound(scenario.events.begin(), scenario.events.end(), event,
                                  [](const sim::Event &a, const sim::Event &b) { return a.time_s < b.time_s; });
    scenario.events.insert(later, event);
}

sim::Event wait_command_at(double time_s)
{
    return {time_s, sim::Event::Kind::wait_command, ""};
}

sim::Event wait_file_at(double time_s, const std::string &path)
{
    return {time_s, sim::Event::Kind::wait_file, "", path};
}

PinResult Observer::gpio_open(Output output, const PinConfig &pin, Message &reason)
{
    // gpio_set is given only the output, so the line number is kept here for its log entry. It is
    // stored even when opening the pin then fails.
    lines_[static_cast<size_t>(output)] = pin.line;
    return sim_.gpio_open(output, pin, reason);
}

void Observer::gpio_set(Output output, uint8_t level)
{
    log_ += "gpio " + std::to_string(lines_[static_cast<size_t>(output)]) + " " + std::to_string(level) + "\n";
    sim_.gpio_set(output, level);
}

void Observer::idle_sleep_us(uint32_t usec)
{
    // Only a sleep of exactly this length is logged; other sleeps pass through unseen.
    if (usec == NO_TAG_SLEEP_US)
        log_ += "idle\n";
    sim_.idle_sleep_us(usec);
}

// Register writes are two bytes: the address shifted left by one, the value.
void Observer::spi_transfer(uint8_t *buf, size_t len)
{
    // Both bytes are copied before the transfer, which gets a writable buffer and may put the
    // reader's answer in it.
    const uint8_t address = (buf[0] & SpiAddressMask) >> 1;
    const uint8_t value = buf[1];
    const bool write = len == 2 && (buf[0] & SpiRead) == 0;
    // Passed on first, so an on_frame hook finds the board with the command already carried out.
    sim_.spi_transfer(buf, len);
    if (!write)
        return;
    if (address == FIFODataReg) {
        // fifo_ mirrors what the daemon loads into the reader's FIFO, until a command uses it or a
        // flush empties it.
        fifo_.push_back(value);
    } else if (address == FIFOLevelReg && (value & FlushBuffer) != 0) {
        fifo_.clear();
    } else if (address == CommandReg && value != PCD_IDLE) {
        // The first byte loaded names the frame and, where needed, the second completes it:
        // PICC_READ followed by 4 is logged as "READ 4". Codes without a name, or lacking that
        // second byte, appear as "frame" and their decimal value.
        if ((value == PCD_TRANSCEIVE || value == PCD_TRANSMIT) && !fifo_.empty()) {
            const uint8_t code = fifo_[0];
            if (code == PICC_REQA)
                frame("REQA");
            else if (code == PICC_WUPA)
                frame("WUPA");
            else if (code == PICC_HLTA)
                frame("HLTA");
            else if (code == PICC_READ && fifo_.size() > 1)
                frame("READ " + std::to_string(fifo_[1]));
            else if ((code == PICC_SEL_CL1 || code == PICC_SEL_CL2 || code == PICC_SEL_CL3) && fifo_.size() > 1)
                frame(fifo_[1] == PICC_NVB_SELECT ? "SELECT" : "ANTICOLL");
            else
                frame("frame " + std::to_string(code));
        }
        // Cleared after other commands too, so bytes loaded for them are not taken for the start
        // of the next frame.
        fifo_.clear();
    }
}

void Observer::frame(const std::string &name)
{
    log_ += name + "\n";
    if (on_frame)
        on_frame(name);
}

int count_lines(const std::string &text, const std::string &needle)
{
    std::istringstream lines(text);
    int count = 0;
    // Counts lines, not occurrences: a line holding needle twice adds one.
    for (std::string line; std::getline(lines, line);)
        if (line.find(needle) != std::string::npos)
            ++count;
    return count;
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Lets outputs be compared whatever order their lines came in; repeated lines are kept.
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool no_child_left()
{
    // With WNOHANG a child still running gives 0 and an ended one its pid, so both make this
    // false. An ended child is reaped by the call, and a second call may then answer true.
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

namespace {

// What /proc/PID/stat says of a process: its state letter ('X' when it is
// gone, '?' when its line cannot be read) and its process group.
struct ProcessStat {
    char state = 'X';
    pid_t group = 0;
};

ProcessStat process_stat(pid_t pid)
{
    ProcessStat stat;
    std::string text;
    if (!std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), text))
        return stat;
    // "PID (COMM) STATE PPID PGRP ..."; COMM may hold anything but the last ')'.
    const size_t paren = text.rfind(')');
    // Parsing starts after the last ')': in "12 (a) b) S 1 12" that gives state S, parent 1 and
    // group 12. The parent is read only to reach the group.
    int ppid = 0;
    if (paren == std::string::npos ||
        std::sscanf(text.c_str() + paren + 1, " %c %d %d", &stat.state, &ppid, &stat.group) != 3)
        stat.state = '?';
    return stat;
}

// Tries for a minute, every 10 ms, until done() holds.
void wait_a_minute_for(const std::function<bool()> &done)
{
    // 6000 tries of 10 ms make the minute. Running out of tries is not reported, so callers must
    // judge by the last value they saw.
    for (int tries = 0; tries < 6000 && !done(); ++tries)
        usleep(10000);
}

} // namespace

char state_once_ended(pid_t pid)
{
    // 'X' or 'Z' means the process ended; another letter is its state when the minute ran out.
    char state = process_stat(pid).state;
    wait_a_minute_for([&] { return (state = process_stat(pid).state) == 'X' || state == 'Z'; });
    return state;
}

std::string states_in_group(pid_t group)
{
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return "?";
    std::string states;
    while (const dirent *e = readdir(d)) {
        // Names that are not numbers give 0 and are skipped below.
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0 || pid == getpid())
            continue;
        const ProcessStat stat = process_stat(pid);
        // A process may vanish between readdir and the read of its stat file; it then shows 'X'
        // and is left out.
        if (stat.state != 'X' && stat.state != '?' && stat.group == group)
            states += stat.state;
    }
    closedir(d);
    return states;
}

std::string running_in_group_once_ended(pid_t group)
{
    std::string running;
    wait_a_minute_for([&] {
        running = states_in_group(group);
        // Zombies have ended and merely wait to be reaped, so they do not count as running. If
        // /proc cannot be opened, the "?" stays and is returned after the full minute.
        running.erase(std::remove(running.begin(), running.end(), 'Z'), running.end());
        return running.empty();
    });
    return running;
}
