#include "feedback.h"

#include "board.h"
#include "config.h"
#include "events.h"
#include "forwarding_board.h"
#include "report.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <optional>

namespace {

constexpr uint64_t NS_PER_US = 1000;
constexpr uint64_t NS_PER_MS = 1000000;
// While BASE/feedback drives the pin, a payload handed over is looked for
// this often, so that its pattern starts within 10 ms.
constexpr uint64_t PAYLOAD_LOOK_NS = 10 * NS_PER_MS;
constexpr uint8_t LOW = 0;
constexpr uint8_t HIGH = 1;

// A change of level, at its time from the pattern's start.
struct Edge {
    uint32_t at_ms;
    uint8_t level;
};

constexpr Edge ACCEPT[] = {{0, HIGH}, {1000, LOW}};
constexpr Edge REFUSE[] = {{0, HIGH}, {150, LOW}, {300, HIGH}, {450, LOW}, {600, HIGH}, {750, LOW}};
constexpr Edge ON[] = {{0, HIGH}};
constexpr Edge OFF[] = {{0, LOW}};

struct Pattern {
    const Edge *edges;
    size_t count;
};

Pattern pattern_of(FeedbackPattern pattern)
{
    switch (pattern) {
    case FeedbackPattern::accept:
        return {ACCEPT, std::size(ACCEPT)};
    case FeedbackPattern::refuse:
        return {REFUSE, std::size(REFUSE)};
    case FeedbackPattern::on:
        return {ON, std::size(ON)};
    case FeedbackPattern::off:
        return {OFF, std::size(OFF)};
    }
    __builtin_unreachable();   // every pattern has its case above
}

// What the network thread hands over: a pattern's number plus one, 0 for
// none.  The latest payload wins, as it would on the pin.
constexpr uint8_t NO_PAYLOAD = 0;

bool ready;
FeedbackMode mode = FeedbackMode::outcome;
// The pattern that runs: its edges, the next one due, and its start.
Pattern running{OFF, 0};
size_t next_edge;
uint64_t started_ns;
uint8_t level = LOW;
std::atomic<uint8_t> handed_over{NO_PAYLOAD};
std::atomic<bool> ignored_told{false};

void start(FeedbackPattern pattern, uint64_t now)
{
    running = pattern_of(pattern);
    next_edge = 0;
    started_ns = now;
}

uint64_t edge_time_ns(const Edge &edge)
{
    return started_ns + edge.at_ms * NS_PER_MS;
}

// The edges whose time has come; a level the pin already has is not
// written again (a pattern that replaces one at its high).
void drive_due(uint64_t now)
{
    for (; next_edge < running.count && edge_time_ns(running.edges[next_edge]) <= now; ++next_edge) {
        const uint8_t wanted = running.edges[next_edge].level;
        if (wanted != level)
            board().gpio_set(Output::feedback, wanted);
        level = wanted;
    }
}

// A tag's outcome: a tag line's command that exited with status 0 accepts;
// every other end of a command, and a new tag, refuses.  A daemon that stops
// leaves the pin low, whatever ran.
void on_event(const Event &event)
{
    if (!ready)
        return;
    FeedbackPattern pattern;
    if (event.kind == EventKind::stopping) {
        pattern = FeedbackPattern::off;
    } else if (mode != FeedbackMode::mqtt && event.kind == EventKind::tag_handled) {
        const bool accepted = event.outcome == TagOutcome::exited && event.status == 0;
        pattern = accepted ? FeedbackPattern::accept : FeedbackPattern::refuse;
    } else {
        return;
    }
    const uint64_t now = board().monotonic_ns();
    start(pattern, now);
    drive_due(now);
}

// A payload as its pattern; false for any other payload.
bool parse_payload(const void *payload, size_t length, FeedbackPattern &pattern)
{
    static constexpr struct {
        const char *text;
        FeedbackPattern pattern;
    } PAYLOADS[] = {{"accept", FeedbackPattern::accept},
                    {"refuse", FeedbackPattern::refuse},
                    {"on", FeedbackPattern::on},
                    {"off", FeedbackPattern::off}};
    for (const auto &known : PAYLOADS)
        if (length == std::strlen(known.text) && std::memcmp(payload, known.text, length) == 0) {
            pattern = known.pattern;
            return true;
        }
    return false;
}

// A payload as it may be shown: its first bytes, each outside printable
// ASCII as '?'.
struct Shown {
    char text[33];
};

Shown shown(const void *payload, size_t length)
{
    Shown result;
    const size_t kept = std::min(length, sizeof result.text - 1);
    const auto *bytes = static_cast<const unsigned char *>(payload);
    for (size_t i = 0; i < kept; ++i)
        result.text[i] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '?';
    result.text[kept] = '\0';
    return result;
}

// The board as the daemon sees it once the feedback pin is an output: every
// sleep, wherever it comes from (the idle sleep, the looks at a running
// command, the driver's waits for the chip), wakes for each edge due in it
// and then sleeps out its length, so that no pass takes longer; with MQTT's
// payloads it also wakes every 10 ms for one handed over.  An idle sleep
// still ends at once when the daemon stops.
class FeedbackBoard final : public ForwardingBoard {
public:
    using ForwardingBoard::ForwardingBoard;

    void sleep_us(uint32_t usec) override { sleep_in_pieces(usec, false); }
    void idle_sleep_us(uint32_t usec) override { sleep_in_pieces(usec, true); }

private:
    void sleep_in_pieces(uint32_t usec, bool idle)
    {
        const uint64_t end = monotonic_ns() + usec * NS_PER_US;
        for (;;) {
            feedback_tend();
            const uint64_t now = monotonic_ns();
            if (now >= end || (idle && sleeps_interrupted()))
                return;
            uint64_t until = end;
            if (next_edge < running.count)
                until = std::clamp(edge_time_ns(running.edges[next_edge]), now, end);
            if (feedback_from_mqtt())
                until = std::min(until, now + PAYLOAD_LOOK_NS);
            // Rounded up: an edge is never looked for before its time.
            const auto piece = static_cast<uint32_t>((until - now + NS_PER_US - 1) / NS_PER_US);
            if (idle)
                ForwardingBoard::idle_sleep_us(piece);
            else
                ForwardingBoard::sleep_us(piece);
        }
    }
};

std::optional<FeedbackBoard> feedback_board;

} // namespace


int feedback_start(bool pin_ready)
{
    char value[16];
    mode = FeedbackMode::outcome;
    if (find_config_text("FEEDBACK=", value)) {
        if (std::strcmp(value, "mqtt") == 0)
            mode = FeedbackMode::mqtt;
        else if (std::strcmp(value, "both") == 0)
            mode = FeedbackMode::both;
        else if (std::strcmp(value, "outcome") != 0)
            report(ReportKind::failure, "Invalid FEEDBACK: %s\n", value);
    }
    ready = pin_ready;
    if (!ready)
        return 0;
    // Once for a board: a start-up run again in one process keeps it.
    if (!feedback_board || &board() != &*feedback_board) {
        feedback_board.emplace(board());
        set_board(*feedback_board);
    }
    if (!listen_to_events(on_event)) {
        report(ReportKind::failure, "Can't listen to the events for the feedback pin\n");
        return 1;
    }
    return 0;
}

bool feedback_from_mqtt()
{
    return ready && mode != FeedbackMode::outcome;
}

void feedback_payload(const void *payload, size_t length)
{
    FeedbackPattern pattern;
    if (parse_payload(payload, length, pattern)) {
        handed_over.store(static_cast<uint8_t>(static_cast<uint8_t>(pattern) + 1), std::memory_order_release);
        return;
    }
    if (!ignored_told.exchange(true))
        report(ReportKind::debug_trace, "Feedback: payload ignored: %s\n", shown(payload, length).text);
}

void feedback_tend()
{
    if (!ready)
        return;
    const uint8_t payload = handed_over.exchange(NO_PAYLOAD, std::memory_order_acquire);
    const uint64_t now = board().monotonic_ns();
    if (payload != NO_PAYLOAD)
        start(static_cast<FeedbackPattern>(payload - 1), now);
    drive_due(now);
}
