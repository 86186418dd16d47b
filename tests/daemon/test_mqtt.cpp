// The MQTT client's own parts that the end-to-end tests through tagwatch-sim
// do not reach: NODE and the discovery documents for any BASE, a library
// that cannot be loaded, a removal, the stop, which publishes "offline" and
// closes the connection, and returns even when the broker does not answer,
// and a network thread that cannot start.
#include "config.h"
#include "daemon_harness.h"
#include "loopback_port.h"
#include "mqtt.h"
#include "mqtt_testing.h"
#include "row_name.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

struct NodeCase {
    const char *name;
    const char *base;
    const char *node;
    const char *base_json;   // BASE as a JSON string's contents
};

class Derived : public testing::TestWithParam<NodeCase> {};

std::string tag_document(const std::string &base, const std::string &node)
{
    return "{\"topic\": \"" + base + "/tag\", \"device\": {\"identifiers\": [\"" + node + "\"], \"name\": \"" +
           base + "\"}}";
}

TEST_P(Derived, NodeAndDiscoveryDocuments)
{
    const NodeCase &c = GetParam();
    char node[256];
    mqtt_node(c.base, node, sizeof node);
    EXPECT_STREQ(node, c.node);
    char document[8192];
    ASSERT_EQ(mqtt_tag_discovery(c.base, document, sizeof document), 0);
    EXPECT_EQ(document, tag_document(c.base_json, c.node));
    ASSERT_EQ(mqtt_reader_discovery(c.base, document, sizeof document), 0);
    const std::string b = c.base_json, n = c.node;
    EXPECT_EQ(document, "{\"name\": \"Reader\", \"unique_id\": \"" + n + "_reader\", \"state_topic\": \"" + b +
                            "/reader\", \"payload_on\": \"lost\", \"payload_off\": \"ok\", \"device_class\": "
                            "\"problem\", \"availability_topic\": \"" +
                            b + "/status\", \"payload_available\": \"online\", \"payload_not_available\": "
                                "\"offline\", \"device\": {\"identifiers\": [\"" +
                            n + "\"], \"name\": \"" + b + "\"}}");
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, Derived,
    testing::Values(NodeCase{"plain", "tagwatch/front-door", "tagwatch_front-door", "tagwatch/front-door"},
                    NodeCase{"host_name", "tagwatch/pi.home.arpa", "tagwatch_pi_home_arpa", "tagwatch/pi.home.arpa"},
                    NodeCase{"quote_and_backslash", "door \"1\"\\2", "door__1__2", "door \\\"1\\\"\\\\2"},
                    NodeCase{"tab", "a\tb", "a_b", "a\\u0009b"},
                    NodeCase{"beyond_ascii", "t\xc3\xbcr", "t__r", "t\xc3\xbcr"}),
    row_name);

TEST(Mqtt, TheLongestBaseFitsItsDocuments)
{
    const std::string base(253, '"');
    char document[8192];
    EXPECT_EQ(mqtt_reader_discovery(base.c_str(), document, sizeof document), 0);
    EXPECT_EQ(mqtt_reader_discovery(base.c_str(), document, 100), -1) << "a document that does not fit";
}

// A library that cannot be loaded, or lacks the client's functions, ends
// start-up with one line, by mode; the C library has none of them.
struct LibraryCase {
    const char *name;
    const char *file;
    const char *reason_end;   // the loader's reason ends so
};

class Library : public testing::TestWithParam<std::tuple<LibraryCase, bool>> {};

TEST_P(Library, ThatCannotBeLoadedEndsStartUp)
{
    const auto &[c, debug_mode] = GetParam();
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "MQTT_HOST=127.0.0.1\n";
    run.args = debug_mode ? std::vector<std::string>{"-d"} : std::vector<std::string>{};
    run.passes = 0;
    run.before_start = [file = c.file] { mqtt_library_file(file); };
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 1);
    const std::string shown = debug_mode ? o.err : o.syslog;
    const std::string line = std::string(debug_mode ? "" : "daemon.err ") + "MQTT: can't load " + c.file + ": ";
    EXPECT_EQ(count_lines(shown, "MQTT: can't load"), 1) << shown;
    const size_t start = shown.find(line);
    ASSERT_NE(start, std::string::npos) << shown;
    const size_t end = shown.find('\n', start);
    ASSERT_NE(end, std::string::npos) << shown;
    EXPECT_TRUE(shown.substr(start, end - start).ends_with(c.reason_end)) << shown;
    EXPECT_EQ(count_lines(debug_mode ? o.syslog : o.err, "MQTT: can't load"), 0) << "told once";
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, Library,
    testing::Combine(testing::Values(LibraryCase{"missing", "libtagwatch-absent.so.1",
                                                 "libtagwatch-absent.so.1: cannot open shared object file: No "
                                                 "such file or directory"},
                                     LibraryCase{"without_the_functions", "libc.so.6",
                                                 "libc.so.6: undefined symbol: mosquitto_lib_init"}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<LibraryCase, bool>> &row) {
        return std::string(std::get<0>(row.param).name) + (std::get<1>(row.param) ? "_in_debug_mode" : "");
    });

// A mosquitto of the test's own that takes anyone, and a subscriber to
// everything on it, which keeps each message as "topic payload".
class Broker {
public:
    explicit Broker(const TempDir &dir) : dir_(dir)
    {
        // A free port may be taken again before the broker binds it (by
        // another test's broker or client): then another one.
        for (int tries = 0; tries < 20 && !start(free_loopback_port()); ++tries) {
        }
        if (pid_ == -1)
            ADD_FAILURE() << "no broker started:\n" << dir.read("broker.log");
        mosquitto_lib_init();
        subscriber_ = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(subscriber_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *broker = static_cast<Broker *>(self);
            std::lock_guard<std::mutex> lock(broker->mutex_);
            broker->messages_.push_back(std::string(m->topic) + " " +
                                        std::string(static_cast<const char *>(m->payload),
                                                    static_cast<size_t>(m->payloadlen)));
            broker->arrived_.notify_all();
        });
        // A message published before the subscription holds would pass it by.
        mosquitto_subscribe_callback_set(subscriber_, [](mosquitto *, void *self, int, int, const int *) {
            auto *broker = static_cast<Broker *>(self);
            std::lock_guard<std::mutex> lock(broker->mutex_);
            broker->subscribed_ = true;
            broker->arrived_.notify_all();
        });
        // Until the broker listens; a minute at most, for a loaded machine.
        for (int tries = 0; tries < 600; ++tries) {
            if (mosquitto_connect(subscriber_, "127.0.0.1", port_, 60) == MOSQ_ERR_SUCCESS)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        mosquitto_subscribe(subscriber_, nullptr, "#", 1);
        mosquitto_loop_start(subscriber_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::minutes(2), [&] { return subscribed_; }))
            ADD_FAILURE() << "the subscriber's subscription was never confirmed";
    }
    ~Broker()
    {
        mosquitto_disconnect(subscriber_);
        mosquitto_loop_stop(subscriber_, true);
        mosquitto_destroy(subscriber_);
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // True once the message has come; two minutes at most.
    bool received(const std::string &message)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::minutes(2), [&] {
            return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
        });
    }
    // True once the broker's log holds text; two minutes at most.
    bool logged(const std::string &text) const
    {
        for (int looks = 0; looks < 12000; ++looks) {
            if (dir_.read("broker.log").find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Starts mosquitto on port: true once it runs there, false when it ended
    // (the port was taken).  Ten minutes at most, for a loaded machine.
    bool start(int port)
    {
        dir_.write("broker.conf", "listener " + std::to_string(port) +
                                      " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
                                      "log_type all\n");
        const pid_t pid = fork();
        if (pid == 0) {
            if (std::freopen(dir_.file("broker.log").c_str(), "w", stderr) != nullptr)
                execlp("mosquitto", "mosquitto", "-c", dir_.file("broker.conf").c_str(), static_cast<char *>(nullptr));
            execl("/usr/sbin/mosquitto", "mosquitto", "-c", dir_.file("broker.conf").c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid == -1)
            return false;
        for (int looks = 0; looks < 60000; ++looks) {
            if (dir_.read("broker.log").find(" running\n") != std::string::npos) {
                pid_ = pid;
                port_ = port;
                return true;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }

    const TempDir &dir_;
    int port_ = -1;
    pid_t pid_ = -1;
    mosquitto *subscriber_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> messages_;
    bool subscribed_ = false;
};

// The client in a child, on a simulated board, with the broker's settings;
// once it has connected, body.  The broker's subscriber stays in the parent.
Outcome run_client(const TempDir &dir, const Broker &broker, const std::function<void()> &body)
{
    dir.write("RC522.conf", "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(broker.port()) +
                                "\nMQTT_TOPIC=test/reader\n");
    return run_in_child(dir, [&](int) {
        sim::SimBoard board;
        std::FILE *syslog = std::fopen(dir.file("syslog").c_str(), "a");
        board.set_syslog_file(syslog);
        set_board(board);
        if (open_config_file(dir.file("RC522.conf").c_str()) != 0 || mqtt_read_settings() != 0 || mqtt_start() != 0)
            return 1;
        // The child's guard ends a client that never connects.
        while (dir.read("syslog").find("MQTT: connected to") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        body();
        return 0;
    });
}

TEST(Mqtt, StopPublishesOfflineAndCloses)
{
    TempDir dir;
    Broker broker(dir);
    Outcome o = run_client(dir, broker, [&] {
        Tag gone;
        std::snprintf(gone.serial_hex, sizeof gone.serial_hex, "04a1b2c3d4e5f6");
        Event event;
        event.kind = EventKind::tag_gone;
        event.tag = &gone;
        mqtt_hear(event);
        mqtt_stop();
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(broker.received("test/reader/status online"));
    EXPECT_TRUE(broker.received("test/reader/removed 04a1b2c3d4e5f6"));
    EXPECT_TRUE(broker.received("test/reader/status offline"));
    EXPECT_TRUE(broker.logged("Received DISCONNECT from tagwatch-test_reader"))
        << "closed by the client, not through its will:\n"
        << dir.read("broker.log");
}

// A broker that takes the connection and then answers nothing: the stop
// ends all the same (the child's guard would end one that hangs).
TEST(Mqtt, StopReturnsWhenTheBrokerDoesNotAnswer)
{
    TempDir dir;
    Broker broker(dir);
    Outcome o = run_client(dir, broker, [&] {
        kill(broker.pid(), SIGSTOP);
        mqtt_stop();
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(broker.received("test/reader/status online"));
}

// A network thread that cannot be had (no more processes for the daemon's
// user) fails the start-up with its reason, as the other steps of the
// client's start do.
TEST(Mqtt, ANetworkThreadThatCannotStartFailsTheStartUp)
{
    TempDir dir;
    DaemonRun run;
    run.config = base_config() + "MQTT_HOST=127.0.0.1\n";
    run.scenario = scenario_of({}, 1.0);
    run.passes = 1;
    rlimit limit{};
    run.before_start = [&limit] {
        if (getrlimit(RLIMIT_NPROC, &limit) != 0)
            _exit(126);
        const rlimit none{0, limit.rlim_max};
        if (setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(126);
    };
    run.after_start = [&limit](int, int fd) {
        put_whether_fork_works(fd);
        // As it was, for what runs at the child's exit (a sanitizer's thread).
        (void)setrlimit(RLIMIT_NPROC, &limit);
    };
    Outcome o = run_daemon(dir, run);
    if (o.result.find(FORK_WORKS) != std::string::npos)
        GTEST_SKIP() << "skipped: the process limit does not bind here";
    EXPECT_EQ(o.status, 1) << o.err << o.syslog;
    EXPECT_NE(o.syslog.find(std::string("daemon.err MQTT: can't start the network thread: ") + std::strerror(EAGAIN) +
                            "\n"),
              std::string::npos)
        << o.syslog;
}

} // namespace
