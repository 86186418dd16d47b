// Quick taps, in the simulator's virtual time: different tags, each held to
// the reader for a moment, with irregular gaps between them (a fixed seed),
// so that no tap falls in step with the pass.  A tap counts as handled when
// its tag has been handled (the indicator went high and low again).  Whether
// a tap a little shorter than a pass is caught depends on where in the pass
// it falls: the first sixty taps give the row, and ten times as many show
// how far that is chance.

#include "bench.h"

#include "forwarding_board.h"
#include "main.h"
#include "mqtt.h"

#include <algorithm>
#include <random>
#include <vector>

namespace bench {

namespace {

constexpr int ROW_TAPS = 60;
constexpr int TAPS = 10 * ROW_TAPS;
constexpr double FIRST_TAP_S = 1.0;
constexpr double GAP_MIN_S = 0.2;
constexpr double GAP_MAX_S = 0.5;
constexpr uint64_t SEED = 29;
// After the last tap, time for its pass to end.
constexpr double AFTER_LAST_S = 1.0;

// The tags handled: the indicator low again after each.
class HandledCount final : public ForwardingBoard {
public:
    explicit HandledCount(sim::SimBoard &sim) : ForwardingBoard(sim), sim_(sim) {}

    void gpio_set(Output output, uint8_t level) override
    {
        ForwardingBoard::gpio_set(output, level);
        if (output == Output::indicator && level == 0)
            handled.push_back(sim_.now_ns());
    }

    std::vector<uint64_t> handled;   // when each tag's handling ended

private:
    sim::SimBoard &sim_;
};

} // namespace

int run_taps(int tap_ms, const std::string &presence)
{
    TempDir dir;
    std::string settings;
    pid_t broker = -1;
    if (presence == "mqtt") {
        int port = 0;
        broker = start_broker(dir, &port);
        settings = "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(port) + "\nMQTT_TOPIC=tagwatch-bench\n";
    } else if (presence != "off") {
        settings = "TAG_GONE_MS=" + presence + "\n";
    }
    const std::string config = dir.file("RC522.conf");
    write_config(config, "", settings);

    sim::Scenario scenario;
    std::mt19937_64 random(SEED);
    std::uniform_real_distribution<double> gap(GAP_MIN_S, GAP_MAX_S);
    double at = FIRST_TAP_S;
    double row_end_s = 0;   // the gap after the row's last tap
    for (int i = 0; i < TAPS; ++i) {
        const std::string name = "t" + std::to_string(i);
        scenario.tags.push_back(sim::make_tag(name, make_uid(UID_LENGTHS[0], static_cast<unsigned>(i))));
        sim::Event enter;
        enter.kind = sim::Event::Kind::enter;
        enter.time_s = at;
        enter.tag = name;
        sim::Event leave = enter;
        leave.kind = sim::Event::Kind::leave;
        leave.time_s = at + tap_ms / 1000.0;
        scenario.events.push_back(enter);
        scenario.events.push_back(leave);
        at = leave.time_s + gap(random);
        if (i + 1 == ROW_TAPS)
            row_end_s = at;
    }
    const uint64_t end_ns = static_cast<uint64_t>((at + AFTER_LAST_S) * 1e9);
    sim::SimBoard sim(scenario);
    quiet(sim);
    HandledCount count(sim);
    start_daemon_with(count, config);
    while (sim.now_ns() < end_ns)
        poll_pass();
    if (broker > 0) {
        mqtt_stop();
        stop_broker(broker);
    }

    const uint64_t row_end_ns = static_cast<uint64_t>(row_end_s * 1e9);
    const auto in_row = std::count_if(count.handled.begin(), count.handled.end(),
                                      [row_end_ns](uint64_t t) { return t < row_end_ns; });
    const std::string setting = presence == "off"    ? "presence off"
                                : presence == "mqtt" ? "MQTT on (presence, TAG_GONE_MS=1000)"
                                                     : "TAG_GONE_MS=" + presence;
    print_row("1 latency", "taps handled: 60 tags, each held for the tap, gaps 0.2 to 0.5 s (seed fixed)",
              std::to_string(tap_ms) + " ms taps, " + setting,
              std::to_string(in_row) + "/" + std::to_string(ROW_TAPS) + " (of " + std::to_string(TAPS) +
                  ": " + std::to_string(count.handled.size()) + ")",
              tap_ms >= 250 ? "every tap" : "as many as presence off");
    return 0;
}

} // namespace bench
