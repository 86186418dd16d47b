// Runs the daemon, or any piece of a test, in a forked child: start-up and the
// polling loop keep file-level state, which must not leak from one test into
// the next.
#pragma once

#include "forwarding_board.h"
#include "sim_board.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The user that a daemon started by root switches to in these tests, who
// owns their temporary folders.
inline constexpr uid_t TEST_UID = NOBODY_UID;
inline constexpr gid_t TEST_GID = NOGROUP_GID;

struct Outcome {
    int status = -1;        // exit status; 128 + signal number if a signal ended it
    std::string out;        // standard output
    std::string err;        // standard error
    std::string syslog;     // lines "daemon.PRIORITY MESSAGE"
    std::string result;     // what the child wrote to its result descriptor
    // run_daemon only: the start-up line of a working reader, "Reader:
    // MFRC522 version 2.0", which every run on the simulated chip reports:
    // taken out of err and syslog, where the other tests look at the rest.
    std::string reader;
    // run_daemon only: likewise the start-up line of the bus, "Reader on
    // SPI0 through /dev/mem, 9615 kHz (divider 26)" on the default board.
    std::string bus;
};

// Runs body in a child with standard output and error in files of dir;
// body's result is the child's exit status.
Outcome run_in_child(const TempDir &dir, const std::function<int(int result_fd)> &body);
// The outcome of a child that ended with the wait status, its standard
// output and error and its syslog in the files of dir as run_in_child has
// them.
Outcome child_outcome(const TempDir &dir, int wait_status);

// In a child: a mount namespace of its own, whose mounts nothing outside the
// child sees and which go away with it.  False, with errno set, where the
// child may not have one.
bool private_mount_namespace();

// A user database of a run's own: the child, in a mount namespace of its
// own, sees these texts as /etc/passwd and /etc/group.  Only root can have
// one (see user_database_unavailable).
struct UserDatabase {
    std::string passwd;
    std::string group;
};

// Real time as a test drives it: a sleep on it moves it on at once, and
// then does what the test says happens meanwhile (a writer goes on).  The
// wall clock starts at the machine's and stands still, so that the kernel's
// stamps of files written during the test never lie a second behind it,
// unless the test moves it.
class FakeRealClock {
public:
    FakeRealClock();
    uint64_t monotonic_ns() const { return monotonic_ns_; }
    int64_t wall_clock_ns() const { return wall_start_ns_ + wall_ns_; }
    void advance_ns(uint64_t ns) { monotonic_ns_ += ns; }
    void advance_wall_ns(int64_t ns) { wall_ns_ += ns; }
    void sleep_us(uint32_t usec);
    // Real time slept so far.
    uint64_t slept_ns() const { return slept_ns_; }
    std::function<void()> on_sleep;
    // Sleeps move the wall clock on too: for stamps that a test makes from it.
    bool wall_runs = false;

private:
    uint64_t monotonic_ns_ = 0;
    int64_t wall_start_ns_;
    int64_t wall_ns_ = 0;
    uint64_t slept_ns_ = 0;
};

// A board whose real time is a FakeRealClock's; the rest goes on to the
// inner board.
class FakeClockBoard final : public ForwardingBoard {
public:
    FakeClockBoard(Board &inner, FakeRealClock &clock) : ForwardingBoard(inner), clock_(clock) {}
    uint64_t real_monotonic_ns() override { return clock_.monotonic_ns(); }
    int64_t wall_clock_ns() override { return clock_.wall_clock_ns(); }
    void real_sleep_us(uint32_t usec) override { clock_.sleep_us(usec); }

private:
    FakeRealClock &clock_;
};

struct DaemonRun {
    std::string config;                 // RC522.conf in the directory
    bool write_config = true;
    // The configuration counts as long quiet, as one that has stood
    // unchanged does: no lookup waits a second of real time for a file just
    // written.  false: the stamps as they are.
    bool aged_stamps = true;
    // The real time the daemon sees; nullptr: the machine's.
    FakeRealClock *real_clock = nullptr;
    const UserDatabase *users = nullptr;   // nullptr: the machine's own
    std::vector<std::string> args;      // after the program name
    sim::Scenario scenario;             // the run ends at its end event
    int passes = -1;                    // passes of the loop; -1: until the scenario ends
    int command_poll_limit = 0;         // 0: the daemon's own
    std::string shell;                  // empty: the daemon's own
    // Write the event log of the run (see Observer) to the result.
    bool observe = false;
    // Write the simulator's trace (tags entering and leaving, the indicator,
    // each with its virtual time) to the file "trace" in the directory.
    bool trace = false;
    // Before start-up (for example to give up root first).
    std::function<void()> before_start;
    // After start-up, whatever its result, and after the loop.
    std::function<void(int start_status, int result_fd)> after_start;
    // Before each pass of the loop (for example to change files while it runs).
    std::function<void(sim::SimBoard &board)> before_pass;
    std::function<void(sim::SimBoard &board, int result_fd)> after_loop;
    // With observe: each frame the Observer names ("READ 7"), before it goes
    // on air (for example to take a tag out of the field mid-read).
    std::function<void(sim::SimBoard &board, const std::string &frame)> on_frame;
};

// text with every "DIR" in it standing for dir's path (for table rows that
// name files in the test's own directory).
std::string with_dir(std::string text, const TempDir &dir);

// The configuration lines that let a daemon run: when root runs the tests,
// UID= and GID= of TEST_UID, since root may not keep its own ids.
std::string base_config();

// Starts the daemon on a SimBoard with the run's scenario and configuration
// in a child.  Status: start-up's result, or 0 after the loop.  A working
// reader's start-up line is in Outcome::reader, the bus's in Outcome::bus.
Outcome run_daemon(const TempDir &dir, const DaemonRun &run);

// A UID in lower-case hex, as TAG_UID= holds it, and the key of its tag
// lines ("[04a1b2c3]").
std::string uid_hex(const std::vector<uint8_t> &uid);
std::string tag_key(const std::vector<uint8_t> &uid);

// A scenario with these tags, each in the field over [enter, leave), and its
// end at end_s; a tag may come more than once.
struct Presence {
    sim::TagSpec tag;
    double enter_s;
    double leave_s;   // < 0: stays until the end
};
sim::Scenario scenario_of(const std::vector<Presence> &presences, double end_s);

// The user database of the tests of groups.  TEST_UID (nobody, primary
// group TEST_GID, home /nonexistent) is also in the groups AUDIO_GID and
// SPI_GID; MEMBER_UID (member, primary group MEMBER_UID, home
// /var/lib/member) in AUDIO_GID and GPIO_GID; user ids from MEMBER_UID + 1
// to 4199 have no entry.  Root is in SPI_GID and STAFF_GID.  Two users
// would reach root's group: ROOT_PRIMARY_UID has it as its primary group,
// ROOT_MEMBER_UID (primary group ROOT_MEMBER_UID) is listed in it.
inline constexpr gid_t AUDIO_GID = 4101;
inline constexpr gid_t GPIO_GID = 4102;
inline constexpr gid_t SPI_GID = 4103;
inline constexpr gid_t STAFF_GID = 4104;
inline constexpr uid_t MEMBER_UID = 4000;
inline constexpr uid_t ROOT_PRIMARY_UID = 4200;
inline constexpr uid_t ROOT_MEMBER_UID = 4201;
const UserDatabase &test_users();
// In a child: root's groups of that database besides its own, as root has
// them after logging in.  False where they cannot be set.
bool set_root_groups();

// Why a run cannot switch to another user here ("needs root: ..."), or
// empty when it can.
std::string user_switch_unavailable();
// Why a run cannot have a user database of its own here ("needs root: ..."
// or "skipped: ..."), or empty when it can.
std::string user_database_unavailable();

// Puts event into the scenario after every event of the same or an earlier
// time.
void insert_event(sim::Scenario &scenario, const sim::Event &event);
// Holds the virtual clock at time_s until the running command has ended.
sim::Event wait_command_at(double time_s);
// Holds the virtual clock at time_s until the file at path holds something.
sim::Event wait_file_at(double time_s, const std::string &path);

// A board between the daemon and the SimBoard that logs, in order, one line
// for each frame sent to a tag by Transceive or Transmit ("REQA", "WUPA",
// "ANTICOLL", "SELECT", "READ 4", "HLTA"), each GPIO write ("gpio 17 1") and
// each idle sleep of a pass that found no tag ("idle").
class Observer final : public ForwardingBoard {
public:
    explicit Observer(sim::SimBoard &sim) : ForwardingBoard(sim), sim_(sim) {}
    const std::string &log() const { return log_; }
    // Told of each frame it names, before the frame goes on air.
    std::function<void(const std::string &frame)> on_frame;

    PinResult gpio_open(Output output, const PinConfig &pin, Message &reason) override;
    void gpio_set(Output output, uint8_t level) override;
    void spi_transfer(uint8_t *buf, size_t len) override;
    void idle_sleep_us(uint32_t usec) override;

private:
    sim::SimBoard &sim_;
    unsigned lines_[OUTPUT_COUNT] = {};
    std::vector<uint8_t> fifo_;   // bytes written to the FIFO since the last command
    std::string log_;

    void frame(const std::string &name);
};

// What the Observer logs of a Type 2 tag without NDEF (an Ultralight as the
// simulator makes it) handled with the indicator on GPIO 17: the READ of its
// capability container between the pin's edges.
inline const std::string HANDLED_TYPE_2 = "SELECT\ngpio 17 1\nREAD 3\nHLTA\ngpio 17 0\n";

// In the daemon's process: true when it has no child, none running and none
// left to be reaped.
bool no_child_left();
// A killed process dies when it is next scheduled, which on a loaded machine
// may take a while: its state letter of /proc/PID/stat once it is gone
// ('X') or a zombie ('Z'), or after a guard of a minute.
char state_once_ended(pid_t pid);
// The state letters of the processes in a process group, the calling
// process excluded; "?" when /proc cannot tell.
std::string states_in_group(pid_t group);
// What is still running in the group (its states, zombies aside) once all
// of it has ended, or after a guard of a minute.
std::string running_in_group_once_ended(pid_t group);

// Writes text to the result descriptor in full.
void put_result(int fd, const std::string &text);
// Puts FORK_WORKS into the result when this process can still start
// another: a test of a failed fork or thread skips where its process limit
// does not bind.
inline const std::string FORK_WORKS = "fork works\n";
void put_whether_fork_works(int fd);

// Lines of text that contain needle.
int count_lines(const std::string &text, const std::string &needle);
// The lines of text, without their line ends, sorted: for lines that come in
// no order of their own.
std::vector<std::string> sorted_lines(const std::string &text);
