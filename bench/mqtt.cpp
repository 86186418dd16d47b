// The MQTT message's delay in real time: the daemon runs in this process on
// the simulated reader, connected to a mosquitto on the loopback, and a
// subscriber here takes its BASE/tag messages.  The indicator's moment is
// taken at the board's gpio_set, the message's in the subscriber's message
// callback, both on the steady clock.  Between presentations the tag stays
// away for longer than the gone time, so that each is a new presence, as a
// user's would be, and its removal has reached the subscriber before the
// next one enters.

#include "bench.h"

#include "forwarding_board.h"
#include "main.h"
#include "mqtt.h"
#include "presence.h"

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double GOAL_MS = 10;
constexpr const char *BASE = "tagwatch-bench";
// Bounds of the run, far above what a working client takes: the daemon's
// first connection, one message, and all the presentations together.
constexpr auto CONNECT_LIMIT = std::chrono::seconds(30);
constexpr auto MESSAGE_LIMIT = std::chrono::seconds(2);
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The moment the indicator last went high.
class IndicatorClock final : public ForwardingBoard {
public:
    using ForwardingBoard::ForwardingBoard;

    void gpio_set(Output output, uint8_t level) override
    {
        ForwardingBoard::gpio_set(output, level);
        if (output == Output::indicator && level) {
            raised_at = Clock::now();
            ++raised;
        }
    }

    Clock::time_point raised_at;
    unsigned raised = 0;
};

constexpr uint64_t GONE_NS = uint64_t{TAG_GONE_MS_DEFAULT} * 1000000;

// The topics below BASE whose messages the subscriber keeps.
enum class Kind { tag, removed };

// A subscriber to BASE/status, BASE/tag and BASE/removed on a network thread
// of its own, which notes when each tag or removal message arrives.
class Subscriber {
public:
    explicit Subscriber(int port)
        : tag_topic_(std::string(BASE) + "/tag"), removed_topic_(std::string(BASE) + "/removed")
    {
        mosquitto_lib_init();
        client_ = mosquitto_new(nullptr, true, this);
        if (client_ == nullptr)
            fail("mosquitto_new failed");
        mosquitto_message_callback_set(client_, on_message);
        std::string status = std::string(BASE) + "/status";
        int result = mosquitto_connect(client_, "127.0.0.1", port, 60);
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_subscribe(client_, nullptr, status.c_str(), 1);
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_subscribe(client_, nullptr, tag_topic_.c_str(), 1);
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_subscribe(client_, nullptr, removed_topic_.c_str(), 1);
        if (result == MOSQ_ERR_SUCCESS)
            result = mosquitto_loop_start(client_);
        if (result != MOSQ_ERR_SUCCESS)
            fail(std::string("the subscriber: ") + mosquitto_strerror(result));
    }

    ~Subscriber()
    {
        (void)mosquitto_disconnect(client_);
        (void)mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }

    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Until the daemon's retained "online" has come: it is connected, and
    // hands its tags to the library at once.
    bool wait_online()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, CONNECT_LIMIT, [this] { return online_; });
    }

    // The next message of the kind and when it came; false when none comes
    // in time.
    bool next(Kind kind, std::string &payload, Clock::time_point &at)
    {
        std::deque<Arrival> &arrivals = kind == Kind::tag ? tags_ : removals_;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, MESSAGE_LIMIT, [&arrivals] { return !arrivals.empty(); }))
            return false;
        payload = arrivals.front().payload;
        at = arrivals.front().at;
        arrivals.pop_front();
        return true;
    }

private:
    struct Arrival {
        std::string payload;
        Clock::time_point at;
    };

    static void on_message(mosquitto *, void *self, const mosquitto_message *m)
    {
        Clock::time_point at = Clock::now();
        auto *subscriber = static_cast<Subscriber *>(self);
        std::string payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
        std::lock_guard<std::mutex> lock(subscriber->mutex_);
        if (subscriber->tag_topic_ == m->topic)
            subscriber->tags_.push_back({payload, at});
        else if (subscriber->removed_topic_ == m->topic)
            subscriber->removals_.push_back({payload, at});
        else if (payload == "online")
            subscriber->online_ = true;
        subscriber->arrived_.notify_all();
    }

    const std::string tag_topic_;
    const std::string removed_topic_;
    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool online_ = false;
    std::deque<Arrival> tags_;
    std::deque<Arrival> removals_;
};

// The next message of the kind, which must be the tag's.
Clock::time_point expect_message(Subscriber &subscriber, Kind kind, const std::string &serial_hex)
{
    const char *what = kind == Kind::tag ? "message" : "removal";
    std::string payload;
    Clock::time_point at;
    if (!subscriber.next(kind, payload, at))
        fail(std::string("no ") + what + " within " + std::to_string(MESSAGE_LIMIT.count()) + " s of a handled tag");
    if (payload != serial_hex)
        fail(std::string("a ") + what + " of " + payload + " for the tag " + serial_hex);
    return at;
}

// The tag stays away for longer than the gone time, in virtual time that
// runs without waiting; its removal then reaches the subscriber, so that no
// tag message waits behind it.
void stay_away(sim::SimBoard &sim, Subscriber &subscriber, const std::string &serial_hex)
{
    sim.set_speed(0);
    const uint64_t left_ns = sim.now_ns();
    while (sim.now_ns() - left_ns < GONE_NS)
        poll_pass();
    // The tag answered its last check before it left: the first check of
    // this pass comes after its gone time.
    poll_pass();
    sim.set_speed(1);
    (void)expect_message(subscriber, Kind::removed, serial_hex);
}

} // namespace

int run_mqtt(int presentations)
{
    TempDir dir;
    int port;
    pid_t broker = start_broker(dir, &port);
    std::vector<uint8_t> uid = make_uid(UID_LENGTHS[0], 0);
    std::string config = dir.file("RC522.conf");
    write_config(config, "",
                 tag_key(uid) + " true\nMQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(port) +
                     "\nMQTT_TOPIC=" + BASE + "\n");

    sim::SimBoard sim;
    quiet(sim);
    sim.add_tag(ready_tag("tag", uid));
    IndicatorClock board(sim);
    start_daemon_with(board, config);
    // The command's checks then wait in real time, as on the Pi.
    sim.set_speed(1);
    std::string serial_hex = tag_key(uid).substr(1, 2 * uid.size());

    std::vector<double> delays;
    {
        Subscriber subscriber(port);
        if (!subscriber.wait_online())
            fail("the daemon did not connect to the broker");
        const Clock::time_point end = Clock::now() + RUN_LIMIT;
        // Each tag after the last one's removal, so that no message waits
        // behind another.
        while (static_cast<int>(delays.size()) < presentations && Clock::now() < end) {
            unsigned raised = board.raised;
            sim.enter("tag");
            poll_pass();
            sim.leave("tag");
            if (board.raised != raised + 1)
                fail("the tag was not handled at its pass");
            delays.push_back(ms(expect_message(subscriber, Kind::tag, serial_hex) - board.raised_at));
            stay_away(sim, subscriber, serial_hex);
        }
        mqtt_stop();
    }
    stop_broker(broker);

    Summary s = summarise(delays);
    print_row("1 latency",
              "tag enters → message at a subscriber: indicator high → the tag's BASE/tag message, real time "
              "on this host (add it to tag enters → indicator high above)",
              std::to_string(UID_LENGTHS[0]) + "-byte known tag (command true), " + std::to_string(delays.size()) +
                  " of " + std::to_string(presentations) +
                  " presentations, each a new presence after the last one's removal; the daemon in tagwatch-bench on the "
                  "simulated reader at speed 1, mosquitto and a libmosquitto subscriber (QoS 1) on the "
                  "loopback; the indicator at the board's gpio_set, the message in the subscriber's callback",
              format_summary(s, "ms"),
              "goal every message within " + format_number(GOAL_MS, 0) + " ms of the indicator: " +
                  (s.max <= GOAL_MS ? "met" : "MISSED"));
    return 0;
}

} // namespace bench
