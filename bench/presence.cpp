// What tracking the presence of handled tags costs and how soon a tag's
// leaving is told, in the simulator's virtual time.  One tag is handled,
// lies on the reader for a few passes, and is taken away at a random point
// of a pass; the removal command has started at the first board call at
// which the daemon has a child (it runs nothing else).

#include "bench.h"

#include "forwarding_board.h"
#include "main.h"

#include <sys/wait.h>

#include <random>

namespace bench {

namespace {

constexpr uint32_t GONE_MS = 1000;
constexpr int LYING_PASSES = 5;
constexpr int EMPTY_PASSES = 5;

bool daemon_has_child()
{
    siginfo_t info;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// The board the daemon sees: the simulated reader, whose tag leaves at a set
// virtual time, and the times of the indicator and of the removal taken.
class Leaver final : public ForwardingBoard {
public:
    explicit Leaver(sim::SimBoard &sim) : ForwardingBoard(sim), sim_(sim) {}

    // The tag leaves at at_ns (or at the first board call after it).
    void leave_at(const std::string &tag, uint64_t at_ns)
    {
        tag_ = tag;
        leave_at_ns_ = at_ns;
        phase_ = Phase::due_to_leave;
    }
    bool removal_started() const { return phase_ == Phase::removal_started; }
    unsigned handled() const { return handled_; }
    uint64_t left_ns = 0, removal_ns = 0;

    void spi_transfer(uint8_t *buf, size_t len) override
    {
        watch();
        sim_.spi_transfer(buf, len);
    }
    // Low again: a tag has been handled and halted.
    void gpio_set(Output output, uint8_t level) override
    {
        sim_.gpio_set(output, level);
        if (output == Output::indicator && level == 0)
            ++handled_;
    }
    void sleep_us(uint32_t usec) override { sleep(usec, false); }
    void idle_sleep_us(uint32_t usec) override { sleep(usec, true); }

private:
    enum class Phase { lying, due_to_leave, left, removal_started };

    // A tag due to leave within this sleep leaves at its time.
    void sleep(uint32_t usec, bool idle)
    {
        watch();
        sleep_through(sim_, usec, idle, phase_ == Phase::due_to_leave, leave_at_ns_, [this] { watch(); });
    }

    void watch()
    {
        const uint64_t now = sim_.now_ns();
        if (phase_ == Phase::due_to_leave && now >= leave_at_ns_) {
            sim_.leave(tag_);
            left_ns = now;
            phase_ = Phase::left;
        } else if (phase_ == Phase::left && daemon_has_child()) {
            removal_ns = now;
            phase_ = Phase::removal_started;
        }
    }

    sim::SimBoard &sim_;
    std::string tag_;
    Phase phase_ = Phase::lying;
    uint64_t leave_at_ns_ = 0;
    unsigned handled_ = 0;
};

// One pass; its frames and virtual time go to the lists.
void pass(sim::SimBoard &sim, std::vector<double> &frames, std::vector<double> &pass_ms)
{
    const uint64_t frames_before = sim.frame_count();
    const uint64_t start = sim.now_ns();
    poll_pass();
    frames.push_back(static_cast<double>(sim.frame_count() - frames_before));
    pass_ms.push_back(ms(sim.now_ns() - start));
}

} // namespace

int run_presence(int uid_length, int removals)
{
    TempDir dir;
    const std::string config = dir.file("RC522.conf");
    write_config(config, "", "TAG_REMOVED_COMMAND=true\nTAG_GONE_MS=" + std::to_string(GONE_MS) + "\n");
    sim::SimBoard sim;
    quiet(sim);
    sim.add_tag(sim::make_tag("t", make_uid(uid_length, 0)));
    Leaver leaver(sim);
    start_daemon_with(leaver, config);
    std::mt19937_64 random(7000 + static_cast<uint64_t>(uid_length));

    std::vector<double> empty_frames, empty_ms, lying_frames, lying_ms, away_frames, away_ms;
    std::vector<double> away_pass_frames, away_pass_ms, latency_ms;
    for (int i = 0; i < EMPTY_PASSES; ++i)
        pass(sim, empty_frames, empty_ms);
    for (int i = 0; i < removals; ++i) {
        sim.enter("t");
        const unsigned handled = leaver.handled() + 1;
        passes_until([&] { return leaver.handled() == handled; }, "a tag was never handled");
        for (int lying = 0; lying < LYING_PASSES; ++lying)
            pass(sim, lying_frames, lying_ms);
        const double slice = std::uniform_real_distribution<double>(0, 1)(random);
        leaver.leave_at("t", sim.now_ns() + static_cast<uint64_t>(slice * lying_ms.back() * 1e6));
        // The pass that starts the removal runs the command too (in virtual
        // time as long as it takes in real time): not a pass of the bound.
        for (int passes = 0;; ++passes) {
            if (passes == PASSES_AT_MOST)
                fail("a tag that left was never told gone");
            pass(sim, away_frames, away_ms);
            if (leaver.removal_started())
                break;
            away_pass_frames.push_back(away_frames.back());
            away_pass_ms.push_back(away_ms.back());
        }
        latency_ms.push_back(ms(leaver.removal_ns - leaver.left_ns));
        passes_until([] { return !daemon_has_child(); }, "a removal command never ended");
    }

    const std::string name = std::to_string(uid_length) + "-byte UID";
    // The last check the tag answered was up to a pass before it left; the
    // first that finds it gone up to a pass after the gone time.
    const double lying_pass = summarise(lying_ms).max;
    const double away_pass = summarise(away_pass_ms).max;
    const Summary latency = summarise(latency_ms);
    const double low = GONE_MS - lying_pass;
    const double high = GONE_MS + away_pass;
    print_row("1 latency", "tag leaves → removal command starts (TAG_GONE_MS=" + std::to_string(GONE_MS) + ")",
              name + ", " + std::to_string(removals) + " removals, each at a random point of a pass",
              format_summary(latency, "ms"),
              "bounds " + format_number(low, 1) + " to " + format_number(high, 1) + " ms: " +
                  std::to_string(GONE_MS) + " less a pass with the tag (" + format_number(lying_pass, 1) +
                  "), plus one without it (" + format_number(away_pass, 1) + ")" +
                  (latency.min < low || latency.max > high ? "; OUTSIDE THE BOUNDS" : ""));
    print_row("2 bus traffic", "SPI frames per pass while one handled tag lies on the reader (presence tracked)",
              name,
              frames_text(summarise(lying_frames)) + ", " + format_number(summarise(lying_ms).median, 1) +
                  " ms a pass",
              "an empty field's pass: " + frames_text(summarise(empty_frames)) + ", " +
                  format_number(summarise(empty_ms).median, 1) + " ms");
    print_row("2 bus traffic", "SPI frames per pass after the tag left, until it is told gone", name,
              frames_text(summarise(away_pass_frames)) + ", " + format_number(summarise(away_pass_ms).median, 1) +
                  " ms a pass",
              "");
    return 0;
}

int run_tracked(int tags)
{
    TempDir dir;
    const std::string config = dir.file("RC522.conf");
    write_config(config, "", "TAG_GONE_MS=" + std::to_string(GONE_MS) + "\n");
    sim::SimBoard sim;
    quiet(sim);
    Leaver leaver(sim);
    start_daemon_with(leaver, config);
    std::vector<double> empty_frames, empty_ms, lying_frames, lying_ms, gone_frames, gone_ms;
    for (int i = 0; i < EMPTY_PASSES; ++i)
        pass(sim, empty_frames, empty_ms);
    for (int i = 0; i < tags; ++i) {
        const std::string name = "t" + std::to_string(i);
        sim.add_tag(sim::make_tag(name, make_uid(UID_LENGTHS[0], static_cast<unsigned>(i))));
        sim.enter(name);
    }
    passes_until([&] { return leaver.handled() == static_cast<unsigned>(tags); }, "a tag was never handled");
    for (int i = 0; i < LYING_PASSES; ++i)
        pass(sim, lying_frames, lying_ms);
    for (int i = 0; i < tags; ++i)
        sim.leave("t" + std::to_string(i));
    pass(sim, gone_frames, gone_ms);

    const Summary empty = summarise(empty_ms);
    const Summary empty_count = summarise(empty_frames);
    const std::string count = std::to_string(tags) + (tags == 1 ? " tag" : " tags");
    const std::string empty_text = "an empty field's pass: " + frames_text(empty_count) + ", " +
                                   format_number(empty.median, 1) + " ms";
    const Summary lying = summarise(lying_frames);
    print_row("2 bus traffic", "a pass with handled tags lying on the reader (TAG_GONE_MS=1000)", count + " lying",
              frames_text(lying) + " (" + format_number(lying.median / empty_count.median, 2) + " times an empty pass's), " +
                  format_number(summarise(lying_ms).median, 1) + " ms",
              tags == 1 ? empty_text + "; at most 1.8 times its frames" : empty_text);
    const double gone = summarise(gone_ms).median;
    print_row("2 bus traffic", "the first pass after every tracked tag left (TAG_GONE_MS=1000)", count + " just gone",
              frames_text(summarise(gone_frames)) + ", " + format_number(gone, 1) + " ms (" +
                  format_number(gone - empty.median, 1) + " ms more than an empty pass)",
              tags == 8 ? empty_text + "; at most 10 ms more" : empty_text);
    return 0;
}

} // namespace bench
