// Held tags and the feedback pin, in the simulator's virtual time: how long
// after TAG_HELD_MS a tag lying on the reader is held, how far each edge of
// the feedback pin's patterns lies from its time, and whether a pattern
// that runs lengthens the passes of an empty field.  A new tag (refuse) and
// a known tag whose command is `true` (accept) take turns on the reader.

#include "bench.h"

#include "events.h"
#include "feedback.h"
#include "forwarding_board.h"
#include "main.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace bench {

namespace {

constexpr uint32_t HELD_MS = 1000;
constexpr uint8_t FEEDBACK_PIN = 27;
// Passes after a tag left: more than the gone time, so that it comes back
// as a new presence.
constexpr int AWAY_PASSES = 10;
// Empty passes measured with a refusal running (its 750 ms of edges) and
// without, in turns.
constexpr int PATTERN_PASSES = 3;
constexpr int IDLE_TURNS = 200;

// The patterns' edges from their start, in ms: accept, refuse.
const std::vector<double> ACCEPT_MS{0, 1000};
const std::vector<double> REFUSE_MS{0, 150, 300, 450, 600, 750};

// The feedback pin's edges and the indicator's last fall (the tag halted,
// from then on tracked), with their virtual times.  A command (`true`) holds
// the virtual clock until it has ended, as fast as the host runs it, so that
// it is never killed at the limit.
class EdgeClock final : public ForwardingBoard {
public:
    explicit EdgeClock(sim::SimBoard &sim) : ForwardingBoard(sim), sim_(sim) {}

    void gpio_set(Output output, uint8_t level) override
    {
        sim_.gpio_set(output, level);
        if (output == Output::feedback)
            edges_ns.push_back(sim_.now_ns());
        else if (level == 0)
            halted_ns = sim_.now_ns();
    }
    // A command's look waits for its end, so that it ends at its first look.
    void idle_sleep_us(uint32_t usec) override
    {
        siginfo_t info;
        // ECHILD: no command runs.
        while (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
        }
        sim_.idle_sleep_us(usec);
    }

    std::vector<uint64_t> edges_ns;
    uint64_t halted_ns = 0;

private:
    sim::SimBoard &sim_;
};

// What the daemon told: how many tags were handled and held, and when the
// last was held.
struct Heard {
    unsigned handled = 0, held = 0;
    uint64_t held_ns = 0;
};

Heard heard;
sim::SimBoard *clock_board;

void note(const Event &event)
{
    if (event.kind == EventKind::tag_handled) {
        ++heard.handled;
    } else if (event.kind == EventKind::tag_held) {
        ++heard.held;
        heard.held_ns = clock_board->now_ns();
    }
}

double pass_ms(sim::SimBoard &sim)
{
    const uint64_t start = sim.now_ns();
    poll_pass();
    return ms(sim.now_ns() - start);
}

// The largest error of the edges from first on against a pattern started
// at the first of them.
double edge_error_ms(const std::vector<uint64_t> &edges_ns, size_t first, const std::vector<double> &pattern)
{
    double worst = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
        worst = std::max(worst, std::abs(ms(edges_ns[first + i] - edges_ns[first]) - pattern[i]));
    return worst;
}

} // namespace

int run_feedback(int presentations)
{
    TempDir dir;
    const std::string config = dir.file("RC522.conf");
    const std::vector<uint8_t> known = make_uid(4, 0);
    write_config(config, "",
                 "FEEDBACK_PIN=" + std::to_string(FEEDBACK_PIN) + "\nTAG_HELD_MS=" + std::to_string(HELD_MS) +
                     "\n" + tag_key(known) + " true\n");
    sim::SimBoard sim;
    quiet(sim);
    clock_board = &sim;
    sim.add_tag(ready_tag("known", known));
    sim.add_tag(ready_tag("new", make_uid(4, 1)));
    EdgeClock edges(sim);
    start_daemon_with(edges, config);
    if (!listen_to_events(note))
        fail("the events' table is full");

    std::vector<double> latency_ms, lying_ms, error_ms;
    for (int i = 0; i < presentations; ++i) {
        const bool accepted = i % 2 == 0;
        const char *tag = accepted ? "known" : "new";
        const size_t first_edge = edges.edges_ns.size();
        const unsigned handled = heard.handled + 1, held = heard.held + 1;
        sim.enter(tag);
        passes_until([&] { return heard.handled == handled; }, "a tag was never handled");
        while (heard.held != held) {
            if (lying_ms.size() == static_cast<size_t>(PASSES_AT_MOST) * presentations)
                fail("a tag lying on the reader was never held");
            lying_ms.push_back(pass_ms(sim));
        }
        latency_ms.push_back(ms(heard.held_ns - edges.halted_ns) - HELD_MS);
        sim.leave(tag);
        for (int away = 0; away < AWAY_PASSES; ++away)
            poll_pass();
        const std::vector<double> &pattern = accepted ? ACCEPT_MS : REFUSE_MS;
        if (edges.edges_ns.size() != first_edge + pattern.size())
            fail("a pattern had other edges than its own");
        error_ms.push_back(edge_error_ms(edges.edges_ns, first_edge, pattern));
    }

    std::vector<double> with_ms, without_ms;
    for (int turn = 0; turn < IDLE_TURNS; ++turn) {
        feedback_payload("refuse", std::strlen("refuse"));
        for (int i = 0; i < PATTERN_PASSES; ++i)
            with_ms.push_back(pass_ms(sim));
        // The refusal's last edges, then passes without a pattern.
        for (int i = 0; i < 2; ++i)
            poll_pass();
        for (int i = 0; i < PATTERN_PASSES; ++i)
            without_ms.push_back(pass_ms(sim));
    }

    const double lying_pass = summarise(lying_ms).max;
    const Summary latency = summarise(latency_ms);
    print_row("1 latency", "tag handled and halted → held, less TAG_HELD_MS=" + std::to_string(HELD_MS),
              std::to_string(presentations) + " presentations, a known and a new tag in turns",
              format_summary(latency, "ms"),
              "0 to a pass with the tag (" + format_number(lying_pass, 1) + " ms)" +
                  (latency.min < 0 || latency.max > lying_pass ? "; OUTSIDE THE BOUNDS" : ""));
    const double worst = summarise(error_ms).max;
    print_row("1 latency", "feedback pin: edge against its time in the pattern (max)",
              std::to_string(presentations) + " patterns, accept and refuse in turns",
              format_number(worst, 3) + " ms", std::string("within 10 ms") + (worst > 10 ? "; OUTSIDE" : ""));
    const Summary with = summarise(with_ms), without = summarise(without_ms);
    const double difference = std::abs(with.median - without.median);
    print_row("3 host cost", "empty pass with a pattern running / without",
              std::to_string(IDLE_TURNS * PATTERN_PASSES) + " passes each",
              format_summary(with, "ms") + " / " + format_summary(without, "ms"),
              "medians equal within 1 ms: " + format_number(difference, 3) + " ms apart" +
                  (difference > 1 ? "; OUTSIDE" : ""));
    return 0;
}

} // namespace bench
