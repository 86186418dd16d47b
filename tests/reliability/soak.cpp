// A soak of the whole daemon on the simulated reader, in virtual time: a
// seeded random run of tag presentations (UIDs of 4, 7 and 10 bytes, one to
// four tags at once, every fault the simulated tags have, power-up times up
// to the 5 ms bound, tags that leave in the middle of a dump, random phase
// against the polling loop).  The same seed gives the same run: virtual time
// stands still while a command runs, so that no real time enters it.
//
//   tw_soak PRESENTATIONS [SEED]
//
// After every presentation: a known tag alone in the field ran its command
// exactly once (a tag with a selection fault never), and each dump file
// holds exactly the pages read, or "Unknown error" for a page the tag was
// gone for; the file is then removed, so that every presentation dumps
// again.  At the end: the daemon is still running, holds the descriptors it
// had after start-up, has no child, its indicator is low, no process it
// started is left, and it reported no error.

#include "daemon_harness.h"
#include "simulation.h"

#include "config.h"
#include "config_testing.h"
#include "main.h"
#include "mfrc522.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint8_t INDICATOR_PIN = 17;
constexpr int POOL_SIZE = 32;
constexpr uint64_t MS = 1000000;
constexpr uint64_t POWERUP_MAX_US = 5000;
// A presentation that waits for its tag to be halted gives up after this.
constexpr uint64_t HALT_WAIT_CAP_NS = 20000 * MS;
constexpr int DUMP_PAGES[] = {0, 4, 8, 12};
constexpr int PAGE_BYTES = 4;
constexpr int READ_BYTES = 16;

enum class Fault { none, crc_error, nak, bad_bcc, mute_select };
const char *const FAULT_NAMES[] = {"none", "crc-error", "nak", "bad-bcc", "mute-select"};

enum class Kind {
    alone,      // one tag until it has been halted (and at least a dwell)
    brief,      // one tag for a random dwell, often gone before it is handled
    mid_dump,   // one new tag that leaves when the daemon sends its k-th READ
    several,    // two to four tags for a random dwell
};
const char *const KIND_NAMES[] = {"alone", "brief", "mid-dump", "several"};

struct SoakTag {
    sim::TagSpec profile;
    std::string hex;      // the serial number in lower-case hex
    bool known = false;   // has a tag line
    Fault fault = Fault::none;

    bool never_selected() const { return fault == Fault::bad_bcc || fault == Fault::mute_select; }
    // By its own tag type; a crowd's collided request may give any tag a file.
    bool dumped() const { return !known && profile.atqa != 0x0400; }
    // Its memory answers READ only after authentication: a dump file without
    // page lines.
    bool pages_need_a_key() const { return (profile.sak & (PICC_SAK_MIFARE_CLASSIC | PICC_SAK_MIFARE_PLUS_SL2)) != 0; }

    // What the dump line of a page holds when the tag answers its READ.
    std::string page_text(int page) const
    {
        if (page == profile.crc_error_page)
            return "CRC Error";
        if (page == profile.nak_page)
            return "Unknown error";
        std::string text;
        char digits[3];
        for (int i = 0; i < READ_BYTES; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", profile.memory_bytes[page * PAGE_BYTES + i]);
            text += digits;
        }
        return text;
    }
};

struct Presentation {
    std::vector<size_t> tags;
    Kind kind = Kind::alone;
    uint64_t gap_ns = 0;     // empty field before it
    uint64_t dwell_ns = 0;
    int leave_at_read = 0;   // mid_dump: 1 to 4
};

struct Plan {
    std::vector<SoakTag> tags;
    std::vector<Presentation> presentations;
};

uint64_t uniform(std::mt19937_64 &rng, uint64_t low, uint64_t high)
{
    return std::uniform_int_distribution<uint64_t>(low, high)(rng);
}

// A UID that the cascade reads back as itself: no cascade tag where a level
// of a shorter UID would begin.
std::vector<uint8_t> random_uid(std::mt19937_64 &rng)
{
    static const size_t lengths[] = {4, 7, 10};
    std::vector<uint8_t> uid(lengths[uniform(rng, 0, 2)]);
    for (uint8_t &b : uid)
        b = static_cast<uint8_t>(uniform(rng, 0, 255));
    if (uid[0] == 0x88)
        uid[0] = 0x08;
    if (uid.size() == 7 && uid[3] == 0x88)
        uid[3] = 0x08;
    return uid;
}

SoakTag random_tag(std::mt19937_64 &rng, int number)
{
    SoakTag t;
    std::vector<uint8_t> uid = random_uid(rng);
    const sim::Memory memory = uniform(rng, 0, 3) == 0 ? sim::Memory::classic : sim::Memory::ultralight;
    t.profile = sim::make_tag("t" + std::to_string(number), uid, memory);
    if (memory == sim::Memory::ultralight)
        for (size_t i = 0; i < t.profile.memory_bytes.size(); ++i)
            t.profile.memory_bytes[i] = static_cast<uint8_t>(uniform(rng, 0, 255));
    t.hex = uid_hex(uid);
    t.profile.powerup_us = static_cast<uint32_t>(uniform(rng, 0, POWERUP_MAX_US));
    t.known = uniform(rng, 0, 1) == 1;
    const int levels = uid.size() == 4 ? 1 : uid.size() == 7 ? 2 : 3;
    // Half the tags are sound; each fault has its share of the others.
    if (number % 8 >= 4) {
        t.fault = static_cast<Fault>(number % 8 - 3);
        const int page = DUMP_PAGES[uniform(rng, 0, 3)];
        const int level = static_cast<int>(uniform(rng, 1, static_cast<uint64_t>(levels)));
        switch (t.fault) {
        case Fault::crc_error: t.profile.crc_error_page = page; break;
        case Fault::nak: t.profile.nak_page = page; break;
        case Fault::bad_bcc: t.profile.bad_bcc_level = level; break;
        case Fault::mute_select: t.profile.mute_select_level = level; break;
        case Fault::none: break;
        }
    }
    return t;
}

Plan make_plan(int count, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Plan plan;
    std::map<std::string, bool> hexes;
    while (static_cast<int>(plan.tags.size()) < POOL_SIZE) {
        SoakTag t = random_tag(rng, static_cast<int>(plan.tags.size()));
        if (hexes.emplace(t.hex, true).second)
            plan.tags.push_back(std::move(t));
    }
    for (int i = 0; i < count; ++i) {
        Presentation p;
        // Up to 400 ms of empty field: any phase against the 200 ms idle sleep.
        p.gap_ns = uniform(rng, 0, 400) * MS;
        if (uniform(rng, 0, 9) < 3) {
            p.kind = Kind::several;
            std::vector<size_t> pool(plan.tags.size());
            for (size_t t = 0; t < pool.size(); ++t)
                pool[t] = t;
            std::shuffle(pool.begin(), pool.end(), rng);
            pool.resize(static_cast<size_t>(uniform(rng, 2, 4)));
            p.tags = pool;
            p.dwell_ns = uniform(rng, 300, 1500) * MS;
        } else {
            const auto t = static_cast<size_t>(uniform(rng, 0, plan.tags.size() - 1));
            p.tags = {t};
            const uint64_t roll = uniform(rng, 0, 19);
            const SoakTag &tag = plan.tags[t];
            if (roll < 3) {
                p.kind = Kind::brief;
                p.dwell_ns = uniform(rng, 1, 250) * MS;
            } else if (roll < 10 && tag.dumped() && !tag.pages_need_a_key() && !tag.never_selected()) {
                p.kind = Kind::mid_dump;
                p.leave_at_read = static_cast<int>(uniform(rng, 1, 4));
                p.dwell_ns = 250 * MS;
            } else {
                p.kind = Kind::alone;
                p.dwell_ns = uniform(rng, 250, 600) * MS;
            }
        }
        plan.presentations.push_back(std::move(p));
    }
    return plan;
}

std::string config_of(const Plan &plan, const TempDir &dir)
{
    std::string config = base_config() + "GPIO=" + std::to_string(INDICATOR_PIN) + "\nNEW_TAG_PATH=" + dir.path() + "\n";
    for (const SoakTag &t : plan.tags)
        if (t.known)
            config += "[" + t.hex + "] echo ran >> " + dir.file(t.hex + ".runs") + "\n";
    return config;
}

// "FD TARGET" for each open descriptor.
std::string open_descriptors()
{
    std::string list;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return "<no /proc/self/fd>";
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[4096];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        list += std::string(e->d_name) + " " + target + "\n";
    }
    closedir(d);
    return list;
}

bool has_child()
{
    siginfo_t info;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

int count_newlines(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Between the daemon and the simulated reader (through the harness's
// Observer, which names the frames sent to tags): moves tags in and out of
// the field as the plan says, and checks each presentation once the daemon
// has gone on to the next request.
class SoakBoard final : public ForwardingBoard {
public:
    SoakBoard(sim::SimBoard &sim, Observer &observer, const Plan &plan, const TempDir &dir)
        : ForwardingBoard(observer), sim_(sim), observer_(observer), plan_(plan), dir_(dir), runs_(plan.tags.size(), 0)
    {
        gap_end_ns_ = plan.presentations.empty() ? 0 : plan.presentations[0].gap_ns;
    }

    void gpio_set(Output output, uint8_t level) override
    {
        step();
        observer_.gpio_set(output, level);
    }
    void spi_transfer(uint8_t *buf, size_t len) override
    {
        step();
        observer_.spi_transfer(buf, len);
        take_events();
    }
    // The daemon's first check on a command comes after one sleep: the
    // command has ended by then, whatever real time it took.
    void sleep_us(uint32_t usec) override
    {
        before_sleep();
        observer_.sleep_us(usec);
    }
    void idle_sleep_us(uint32_t usec) override
    {
        before_sleep();
        observer_.idle_sleep_us(usec);
    }

private:
    const Presentation &current() const { return plan_.presentations[next_]; }

    void before_sleep()
    {
        step();
        sim::wait_for_command();
    }

    void step()
    {
        if (next_ == plan_.presentations.size())
            return;
        const uint64_t now = sim_.now_ns();
        if (!present_ && !checks_due_ && now >= gap_end_ns_) {
            for (size_t t : current().tags)
                sim_.enter(plan_.tags[t].profile.name);
            present_ = true;
            enter_ns_ = now;
            halts_ = 0;
            reads_ = 0;
            cut_at_read_ = 0;
        }
        if (present_ && time_to_leave(now))
            leave();
    }

    bool time_to_leave(uint64_t now) const
    {
        const Presentation &p = current();
        if (now < enter_ns_ + p.dwell_ns)
            return false;
        if (p.kind == Kind::brief || p.kind == Kind::several || plan_.tags[p.tags[0]].never_selected())
            return true;
        return halts_ > 0 || now >= enter_ns_ + HALT_WAIT_CAP_NS;
    }

    void leave()
    {
        for (size_t t : current().tags)
            sim_.leave(plan_.tags[t].profile.name);
        present_ = false;
        checks_due_ = true;
        checked_ = next_;
        checked_cut_at_read_ = cut_at_read_;
        ++next_;
    }

    // The Observer's new lines: REQA, HLTA and READ matter here.
    void take_events()
    {
        const std::string &log = observer_.log();
        size_t end;
        while ((end = log.find('\n', seen_)) != std::string::npos) {
            const std::string line = log.substr(seen_, end - seen_);
            seen_ = end + 1;
            if (line == "REQA")
                on_request();
            else if (line == "HLTA")
                ++halts_;
            else if (line.rfind("READ ", 0) == 0)
                on_read();
        }
    }

    void on_request()
    {
        if (!started_) {
            // The first request of the loop: start-up is over.
            started_ = true;
            descriptors_ = open_descriptors();
        }
        // The daemon is done with the tags that have left: check them, then
        // let the field stay empty for the next presentation's gap.
        if (checks_due_) {
            checks_due_ = false;
            check_presentation(checked_, checked_cut_at_read_);
            if (next_ < plan_.presentations.size())
                gap_end_ns_ = sim_.now_ns() + current().gap_ns;
        }
        if (next_ == plan_.presentations.size() && !present_)
            finish();
    }

    void on_read()
    {
        if (!present_ || current().kind != Kind::mid_dump)
            return;
        if (++reads_ == current().leave_at_read) {
            cut_at_read_ = reads_;
            leave();
            ++cut_dumps_;
        }
    }

    void failure(size_t presentation, const SoakTag &t, const std::string &what)
    {
        if (failures_.size() < 50)
            failures_.push_back("presentation " + std::to_string(presentation) + " (" +
                                KIND_NAMES[static_cast<int>(plan_.presentations[presentation].kind)] + ") tag " +
                                t.hex + " fault " + FAULT_NAMES[static_cast<int>(t.fault)] + ": " + what);
        ++failure_count_;
    }

    void check_presentation(size_t index, int cut_at_read)
    {
        const Presentation &p = plan_.presentations[index];
        for (size_t ti : p.tags) {
            const SoakTag &t = plan_.tags[ti];
            if (t.known)
                check_runs(index, ti);
            check_dump(index, t, cut_at_read);
        }
    }

    void check_runs(size_t index, size_t ti)
    {
        const SoakTag &t = plan_.tags[ti];
        const Presentation &p = plan_.presentations[index];
        const std::string text = dir_.exists(t.hex + ".runs") ? dir_.read(t.hex + ".runs") : "";
        const int runs = count_newlines(text);
        const int ran = runs - runs_[ti];
        runs_[ti] = runs;
        commands_ += ran;
        // Never for a tag that cannot be selected; once for a tag alone in the
        // field until it was halted; at most once when it may have been gone
        // too soon or stood behind a broken tag in a crowd.
        const int least = !t.never_selected() && p.kind == Kind::alone ? 1 : 0;
        const int most = t.never_selected() ? 0 : 1;
        if (ran < least || ran > most)
            failure(index, t, "command ran " + std::to_string(ran) + " times");
    }

    void check_dump(size_t index, const SoakTag &t, int cut_at_read)
    {
        const Presentation &p = plan_.presentations[index];
        const std::string name = t.hex + ".txt";
        if (!dir_.exists(name)) {
            if (t.dumped() && !t.never_selected() && (p.kind == Kind::alone || p.kind == Kind::mid_dump))
                failure(index, t, "no dump file");
            return;
        }
        const std::string text = dir_.read(name);
        if (unlink(dir_.file(name).c_str()) == -1)
            failure(index, t, std::string("cannot remove the dump file: ") + std::strerror(errno));
        // In a crowd the request collides, and that pass's tag type is not
        // known (0000): a Classic tag of type 0400 may be dumped too.
        if (t.known || t.never_selected() || (!t.dumped() && p.kind != Kind::several)) {
            failure(index, t, "dump file of a tag that gets none:\n" + text);
            return;
        }
        ++dumps_;
        if (t.pages_need_a_key()) {
            if (!text.empty())
                failure(index, t, "page lines in the dump of a tag whose pages need a key:\n" + text);
            return;
        }
        static const std::regex line_format("[0-9a-f]{2}: ([0-9a-f]{32}|CRC Error|Unknown error)");
        std::string expected;
        for (int i = 0; i < 4; ++i) {
            const int page = DUMP_PAGES[i];
            char number[8];
            std::snprintf(number, sizeof number, "%02x: ", page);
            // Cut: from the k-th READ on the tag has gone; otherwise it answered.
            const bool answered = cut_at_read == 0 || i + 1 < cut_at_read;
            expected += number + (answered ? t.page_text(page) : std::string("Unknown error")) + "\n";
        }
        bool whole_lines = !text.empty() && text.back() == '\n';
        size_t start = 0, end;
        while ((end = text.find('\n', start)) != std::string::npos) {
            whole_lines = whole_lines && std::regex_match(text.substr(start, end - start), line_format);
            start = end + 1;
        }
        if (!whole_lines)
            failure(index, t, "dump not in whole lines of the dump format:\n" + text);
        else if (p.kind == Kind::alone || p.kind == Kind::mid_dump ? text != expected
                                                                   : !answered_or_gone(text, expected))
            failure(index, t, "dump\n" + text + "expected\n" + expected);
    }

    // A tag that may have left at any time: each line holds what the tag
    // gave, or "Unknown error" for a page read after it had gone.
    static bool answered_or_gone(const std::string &text, const std::string &expected)
    {
        std::istringstream got(text), want(expected);
        std::string g, w;
        int lines = 0;
        while (std::getline(want, w)) {
            if (!std::getline(got, g) || (g != w && g != w.substr(0, 4) + "Unknown error"))
                return false;
            ++lines;
        }
        return lines == 4 && !std::getline(got, g);
    }

    [[noreturn]] void finish()
    {
        std::string now = open_descriptors();
        if (now != descriptors_)
            failures_.push_back("descriptors after start-up:\n" + descriptors_ + "now:\n" + now);
        if (has_child())
            failures_.push_back("the daemon has a child left");
        if (sim_.gpio_level(INDICATOR_PIN) != 0)
            failures_.push_back("the indicator is high between tags");
        int kinds[4] = {}, faults[5] = {};
        for (const Presentation &p : plan_.presentations) {
            ++kinds[static_cast<int>(p.kind)];
            for (size_t t : p.tags)
                ++faults[static_cast<int>(plan_.tags[t].fault)];
        }
        std::printf("soak: %zu presentations:", plan_.presentations.size());
        for (int k = 0; k < 4; ++k)
            std::printf(" %s %d", KIND_NAMES[k], kinds[k]);
        std::printf("\nsoak: tags presented by fault:");
        for (int f = 0; f < 5; ++f)
            std::printf(" %s %d", FAULT_NAMES[f], faults[f]);
        std::printf("\nsoak: %d commands run, %d dumps checked (%d cut by the tag leaving), %.6f s virtual, "
                    "%" PRIu64 " SPI frames\n",
                    commands_, dumps_, cut_dumps_, static_cast<double>(sim_.now_ns()) / 1e9, sim_.frame_count());
        for (const std::string &f : failures_)
            std::printf("FAIL %s\n", f.c_str());
        if (failure_count_ > static_cast<int>(failures_.size()))
            std::printf("FAIL ... %d failures in all\n", failure_count_);
        std::fflush(stdout);
        _exit(failures_.empty() && failure_count_ == 0 ? 0 : 1);
    }

    sim::SimBoard &sim_;
    Observer &observer_;
    const Plan &plan_;
    const TempDir &dir_;

    size_t next_ = 0;            // presentation now or next in the field
    bool present_ = false;
    uint64_t gap_end_ns_ = 0;
    uint64_t enter_ns_ = 0;
    int halts_ = 0;
    int reads_ = 0;
    int cut_at_read_ = 0;

    bool checks_due_ = false;
    size_t checked_ = 0;
    int checked_cut_at_read_ = 0;

    bool started_ = false;
    std::string descriptors_;
    size_t seen_ = 0;            // of the Observer's log

    std::vector<int> runs_;      // lines in each known tag's run file
    int commands_ = 0;
    int dumps_ = 0;
    int cut_dumps_ = 0;
    std::vector<std::string> failures_;
    int failure_count_ = 0;
};

[[noreturn]] void run_daemon_child(const Plan &plan, const TempDir &dir)
{
    sim::SimBoard sim;
    for (const SoakTag &t : plan.tags)
        sim.add_tag(t.profile);
    FILE *log = std::fopen(dir.file("syslog").c_str(), "we");
    if (log == nullptr || std::setvbuf(log, nullptr, _IONBF, 0) != 0)
        _exit(125);
    sim.set_syslog_file(log);
    Observer observer(sim);
    SoakBoard board(sim, observer, plan, dir);
    set_board(board);
    std::snprintf(config_file, sizeof config_file, "%s", dir.file("RC522.conf").c_str());
    // The soak's files are written just before: no wait for them to be quiet.
    set_config_stamp_filter(age_config_stamps);
    char program[] = "tagwatch";
    char *argv[] = {program, nullptr};
    const int status = tagwatch_main(1, argv);
    std::printf("FAIL the daemon ended with status %d\n", status);
    std::fflush(stdout);
    _exit(2);
}

// Reaps what is left below this process once the daemon has gone; the number
// of processes found.
int reap_strays()
{
    int strays = 0;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            ++strays;
            continue;
        }
        if (pid == -1)
            return strays;
        // Still running: find and end them.
        DIR *d = opendir("/proc");
        if (d == nullptr)
            return strays + 1;
        while (const dirent *e = readdir(d)) {
            const pid_t p = std::atoi(e->d_name);
            std::string stat;
            if (p > 0)
                std::getline(std::ifstream("/proc/" + std::string(e->d_name) + "/stat"), stat);
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && std::atoi(stat.c_str() + paren + 4) == getpid())
                kill(p, SIGKILL);
        }
        closedir(d);
        waitpid(-1, &status, 0);
        ++strays;
    }
}

} // namespace

int main(int argc, char **argv)
{
    char *end = nullptr;
    const long count = argc >= 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc < 2 || argc > 3 || *end != '\0' || count < 1) {
        std::fprintf(stderr, "usage: %s PRESENTATIONS [SEED]\n", argv[0]);
        return 2;
    }
    const uint64_t seed = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : std::random_device()();
    std::printf("soak: seed %" PRIu64 "\n", seed);
    const Plan plan = make_plan(static_cast<int>(count), seed);

    TempDir dir;
    dir.write("RC522.conf", config_of(plan, dir));
    // Processes that the daemon's commands leave behind come to this one.
    // qemu-user refuses the prctl: there tw_subreaper has made this process
    // a subreaper before it became the soak.
    const char *made_subreaper = std::getenv("TAGWATCH_SUBREAPER");
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1 &&
        !(errno == EINVAL && made_subreaper != nullptr && std::strcmp(made_subreaper, "1") == 0)) {
        std::perror("prctl");
        return 1;
    }
    std::fflush(stdout);
    const pid_t daemon = fork();
    if (daemon == -1) {
        std::perror("fork");
        return 1;
    }
    if (daemon == 0)
        run_daemon_child(plan, dir);
    int status;
    while (waitpid(daemon, &status, 0) == -1)
        if (errno != EINTR) {
            std::perror("waitpid");
            return 1;
        }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFSIGNALED(status))
        std::printf("FAIL the daemon was killed by signal %d\n", WTERMSIG(status));
    const int strays = reap_strays();
    if (strays != 0) {
        std::printf("FAIL %d processes of the daemon's commands were left\n", strays);
        ok = false;
    }
    const std::string syslog = dir.read("syslog");
    if (count_lines(syslog, "daemon.err") != 0) {
        std::printf("FAIL errors reported:\n%s", syslog.c_str());
        ok = false;
    }
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
}
