// Latency and bus traffic in the simulator's virtual time.  The daemon runs
// in a child process of its own for each case, on the simulated reader behind
// a board that presents a tag at a random phase of the polling loop, takes it
// away once it has been halted, and notes the virtual times of the tag's
// entry, the indicator and the command's first check.

#include "bench.h"

#include "bcm2835_model.h"
#include "command.h"
#include "forwarding_board.h"
#include "main.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

namespace bench {

namespace {

// A 4-page read of each of pages 0, 4, 8 and 12 of an Ultralight tag.
constexpr int DUMP_LINES = 4;

// The SPI clock that a divider gives, as the BCM2835 divides its 250 MHz core
// clock: 0 divides by 65536, an odd divider acts as the even one below it.
std::string clock_name(uint16_t divider)
{
    double hz = 250e6 / (divider == 0 ? 65536.0 : static_cast<double>(divider & ~1u));
    std::string clock = hz >= 1e6 ? format_number(hz / 1e6, 1) + " MHz" : format_number(hz / 1e3, 1) + " kHz";
    return "divider " + std::to_string(divider) + " (" + clock + ")";
}

// The board the daemon sees: the simulated reader, with one tag brought in
// and out of its field and the times that matter taken at the board calls.
class Presenter final : public ForwardingBoard {
public:
    // presentations: how many slices the polling period is cut into.
    Presenter(sim::SimBoard &sim, bool as_written_clock, unsigned presentations, uint64_t seed)
        : ForwardingBoard(sim), sim_(sim), as_written_clock_(as_written_clock), slices_(presentations), random_(seed)
    {
    }

    // The tag of the following presentations.
    void present(const std::string &tag) { tag_ = tag; }
    void pass_starting()
    {
        pass_start_ = sim_.now_ns();
        in_field_during_pass_ = phase_ == Phase::in_field;
    }
    bool in_field_during_pass() const { return in_field_during_pass_; }
    unsigned handled() const { return handled_; }
    uint16_t divider_asked() const { return divider_asked_; }

    std::vector<double> to_indicator_ms, to_command_ms, selection_ms, period_ms, host_fork_us;

    // The as-written default clock is forced here, since the daemon's own
    // clamping of SPI_SPEED= can no longer reach divider 0.
    bool spi_open(const SpiConfig &config, SpiFailure &failure) override
    {
        bool open = sim_.spi_open(config, failure);
        divider_asked_ = sim_.clock_divider();
        if (as_written_clock_)
            sim_.bcm2835().spi_setClockDivider(AS_WRITTEN_DIVIDER);
        return open;
    }

    // A tag due to enter comes in before the first frame after its time.
    void spi_transfer(uint8_t *buf, size_t len) override
    {
        if (phase_ == Phase::scheduled && sim_.now_ns() >= entry_at_)
            enter();
        sim_.spi_transfer(buf, len);
    }

    void sleep_us(uint32_t usec) override { sleep(usec, false); }
    // The empty pass's wait and the looks at a command.
    void idle_sleep_us(uint32_t usec) override { sleep(usec, true); }

    void gpio_set(Output output, uint8_t level) override
    {
        sim_.gpio_set(output, level);
        if (output != Output::indicator || phase_ != Phase::in_field)
            return;
        uint64_t now = sim_.now_ns();
        if (level) {
            to_indicator_ms.push_back(ms(now - entered_at_));
            selection_ms.push_back(ms(now - pass_start_));
            awaiting_command_ = true;
            indicator_real_ = std::chrono::steady_clock::now();
            return;
        }
        // Halted: out of the field, and a new phase for the next presentation.
        awaiting_command_ = false;
        sim_.leave(tag_);
        phase_ = Phase::away;
        have_idle_start_ = false;
        ++handled_;
    }

private:
    enum class Phase { away, scheduled, in_field };

    void sleep(uint32_t usec, bool idle)
    {
        uint64_t now = sim_.now_ns();
        if (idle && usec == NO_TAG_SLEEP_US && phase_ == Phase::away)
            idle_sleep_starts(now);
        if (idle && usec == COMMAND_POLL_US && awaiting_command_) {
            awaiting_command_ = false;
            to_command_ms.push_back(ms(now - entered_at_));
            std::chrono::duration<double, std::micro> host = std::chrono::steady_clock::now() - indicator_real_;
            host_fork_us.push_back(host.count());
        }
        // A tag due to enter within this sleep comes in at its time.
        sleep_through(sim_, usec, idle, phase_ == Phase::scheduled, entry_at_, [this] { enter(); });
    }

    // Two idle sleeps in a row give the polling period; the tag is then due
    // in the next one, at a random point of the presentation's own slice of
    // it, so that the phases cover the period evenly.
    void idle_sleep_starts(uint64_t now)
    {
        if (have_idle_start_) {
            uint64_t period = now - last_idle_start_;
            period_ms.push_back(ms(period));
            double slice = (handled_ % slices_ + std::uniform_real_distribution<double>(0, 1)(random_)) / slices_;
            entry_at_ = now + static_cast<uint64_t>(slice * static_cast<double>(period));
            phase_ = Phase::scheduled;
        }
        last_idle_start_ = now;
        have_idle_start_ = true;
    }

    void enter()
    {
        sim_.enter(tag_);
        entered_at_ = sim_.now_ns();
        phase_ = Phase::in_field;
        in_field_during_pass_ = true;
    }

    sim::SimBoard &sim_;
    bool as_written_clock_;
    unsigned slices_;
    std::mt19937_64 random_;
    std::string tag_;
    Phase phase_ = Phase::away;
    bool have_idle_start_ = false;
    uint64_t last_idle_start_ = 0;
    uint64_t entry_at_ = 0;
    uint64_t entered_at_ = 0;
    uint64_t pass_start_ = 0;
    bool in_field_during_pass_ = false;
    bool awaiting_command_ = false;
    std::chrono::steady_clock::time_point indicator_real_;
    unsigned handled_ = 0;
    uint16_t divider_asked_ = 0;
};

struct Case {
    int uid_length;
    bool as_written_clock;
};

// What a child hands back through its pipe.
struct Figures {
    Summary indicator, command, selection, period, host_fork;
    Summary frames_idle, frames_known;
    double frames_new_dump;
    uint16_t divider_asked;
};

// Runs passes until one more tag has been handled; the frames of each pass
// go to the handled or the idle list.
void present_once(Presenter &presenter, sim::SimBoard &sim, std::vector<double> &handled_frames,
                  std::vector<double> &idle_frames)
{
    unsigned target = presenter.handled() + 1;
    // A presentation takes a handful of passes; far more means the tag is never found.
    for (int passes = 0; presenter.handled() < target; ++passes) {
        if (passes > 1000)
            fail("a presented tag was never handled");
        uint64_t before = sim.frame_count();
        unsigned handled = presenter.handled();
        presenter.pass_starting();
        poll_pass();
        double frames = static_cast<double>(sim.frame_count() - before);
        if (presenter.handled() != handled)
            handled_frames.push_back(frames);
        else if (!presenter.in_field_during_pass())
            idle_frames.push_back(frames);
    }
}

int count_lines(const std::string &path)
{
    std::ifstream in(path);
    int lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

Figures measure(const Case &c, const TempDir &dir, unsigned presentations)
{
    std::vector<uint8_t> known = make_uid(c.uid_length, 0);
    std::vector<uint8_t> fresh = make_uid(c.uid_length, 1);
    std::string dumps = dir.file("dumps");
    std::string config = dir.file("RC522.conf");
    write_config(config, dumps, tag_key(known) + " true\n");

    sim::SimBoard sim;
    quiet(sim);
    sim.add_tag(sim::make_tag("known", known));
    sim.add_tag(sim::make_tag("new", fresh));
    Presenter presenter(sim, c.as_written_clock, presentations, 9000 + c.uid_length * 2 + c.as_written_clock);
    start_daemon_with(presenter, config);

    Figures f{};
    std::vector<double> idle_frames, known_frames, new_frames;
    presenter.present("known");
    while (presenter.handled() < presentations)
        present_once(presenter, sim, known_frames, idle_frames);
    if (presenter.to_command_ms.size() != presentations)
        fail("a known tag's command did not start");
    f.indicator = summarise(presenter.to_indicator_ms);
    f.command = summarise(presenter.to_command_ms);
    f.selection = summarise(presenter.selection_ms);
    f.period = summarise(presenter.period_ms);
    f.host_fork = summarise(presenter.host_fork_us);
    f.frames_idle = summarise(idle_frames);
    f.frames_known = summarise(known_frames);

    presenter.present("new");
    present_once(presenter, sim, new_frames, idle_frames);
    std::string dump = dumps + "/" + tag_key(fresh).substr(1, 2 * fresh.size()) + ".txt";
    if (count_lines(dump) != DUMP_LINES)
        fail("no dump of " + std::to_string(DUMP_LINES) + " lines in " + dump);
    f.frames_new_dump = new_frames.front();
    f.divider_asked = presenter.divider_asked();
    return f;
}

struct Child {
    Case c;
    std::unique_ptr<TempDir> dir;
    pid_t pid = -1;
    int pipe_fd = -1;
    Figures figures{};
};

void start_child(Child &child, unsigned presentations)
{
    int fds[2];
    if (pipe(fds) == -1)
        fail(std::string("pipe: ") + std::strerror(errno));
    child.dir->make_dir("dumps");
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid == -1)
        fail(std::string("fork: ") + std::strerror(errno));
    if (child.pid == 0) {
        close(fds[0]);
        Figures f = measure(child.c, *child.dir, presentations);
        bool written = write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    child.pipe_fd = fds[0];
}

void finish_child(Child &child)
{
    ssize_t got = read(child.pipe_fd, &child.figures, sizeof child.figures);
    close(child.pipe_fd);
    int status;
    if (waitpid(child.pid, &status, 0) == -1)
        fail(std::string("waitpid: ") + std::strerror(errno));
    if (got != static_cast<ssize_t>(sizeof child.figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a measurement on the simulated reader failed");
    child.dir.reset();
}

std::string case_name(const Child &child)
{
    return std::to_string(child.c.uid_length) + "-byte UID, " +
           (child.c.as_written_clock ? "as-written default, " : "default, ") +
           clock_name(child.c.as_written_clock ? AS_WRITTEN_DIVIDER : child.figures.divider_asked);
}

void print_latency(const Child &child, unsigned presentations)
{
    const Figures &f = child.figures;
    // A tag that enters less than its power-up time before a request does
    // not hear it, and waits for the next.
    double powerup = sim::TagSpec{}.powerup_us / 1e3;
    double bound = powerup + f.period.max + f.selection.max;
    double request = f.period.max - NO_TAG_SLEEP_US / 1e3;
    std::string goal = "bound " + format_number(bound, 1) + " ms = " + format_number(powerup, 1) +
                       " tag power-up + 200 sleep + " + format_number(request, 1) + " request without answer + " +
                       format_number(f.selection.max, 1) + " request answered and selection";
    std::string name = case_name(child) + ", " + std::to_string(presentations) +
                       " presentations, one in each equal slice of the polling period";
    std::string indicator_goal = goal;
    if (child.c.uid_length == 4 && !child.c.as_written_clock) {
        bool met = f.indicator.median <= 115 && f.indicator.max <= 225;
        indicator_goal += "; goal median ≤ 115, max ≤ 225: " + std::string(met ? "met" : "MISSED");
    }
    if (f.indicator.max > bound)
        indicator_goal += "; ABOVE THE BOUND";
    print_row("1 latency", "tag enters → indicator high", name, format_summary(f.indicator, "ms"),
              indicator_goal);
    print_row("1 latency", "tag enters → command starts (first 10 ms check after the fork)", name,
              format_summary(f.command, "ms"), goal);
}

} // namespace

int run_model(unsigned presentations)
{
    std::vector<Child> children;
    for (bool as_written : {false, true})
        for (int length : UID_LENGTHS)
            children.push_back(Child{Case{length, as_written}, std::make_unique<TempDir>()});
    for (Child &child : children)
        start_child(child, presentations);
    for (Child &child : children)
        finish_child(child);

    for (const Child &child : children)
        print_latency(child, presentations);
    const Figures &host = children.front().figures;
    print_row("1 latency", "indicator high → fork, real time on this host (lookup, fork; no virtual time passes)",
              case_name(children.front()), format_summary(host.host_fork, "µs"), "");

    for (const Child &child : children) {
        const Figures &f = child.figures;
        std::string name = case_name(child);
        if (child.c.uid_length == UID_LENGTHS[0])
            print_row("2 bus traffic", "SPI frames per idle pass",
                      child.c.as_written_clock ? "as-written default clock" : "default clock",
                      frames_text(f.frames_idle), "");
        print_row("2 bus traffic", "SPI frames per handled known tag (whole pass)", name,
                  frames_text(f.frames_known), "");
        print_row("2 bus traffic", "SPI frames per new Ultralight tag with its dump (whole pass)", name,
                  format_number(f.frames_new_dump, 0) + " frames", "");
    }
    return 0;
}

} // namespace bench
