// The MQTT client's own parts that the end-to-end tests through tagwatch-sim
// do not reach: NODE, the client id and the discovery documents for any
// input, a library that cannot be loaded, a removal and a held tag, the
// stop, which publishes "offline" and closes the connection, and returns
// even when the broker does not answer, two readers on one base, the waits
// after a connection dropped at once, Home Assistant's birth, a broker that
// never answers, a host name with wildcards, a network thread that cannot
// start, and BASE/feedback driving the feedback pin, with its buttons and
// BASE/held.
#include "config.h"
#include "config_testing.h"
#include "daemon_harness.h"
#include "loopback_port.h"
#include "mqtt.h"
#include "mqtt_testing.h"
#include "row_name.h"
#include "sim_board.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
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

constexpr const char *MODEL = "MFRC522 version 2.0";
constexpr const char *VERSION = "1.2.3+git4";

std::string document_of(MqttDocument which, const std::string &base)
{
    char document[16384];
    if (mqtt_discovery_document(which, base.c_str(), MODEL, VERSION, document, sizeof document) != 0)
        return "(does not fit)";
    return document;
}

// The device and the origin that end every document.
std::string device_of(const std::string &base_json, const std::string &node)
{
    return "\"device\": {\"identifiers\": [\"" + node + "\"], \"name\": \"" + base_json +
           "\", \"model\": \"MFRC522 version 2.0\", \"sw_version\": \"1.2.3+git4\"}, \"origin\": {\"name\": "
           "\"tagwatch\", \"sw_version\": \"1.2.3+git4\"}}";
}

TEST_P(Derived, NodeAndDiscoveryDocuments)
{
    const NodeCase &c = GetParam();
    char node[1024];
    mqtt_node(c.base, node, sizeof node);
    EXPECT_STREQ(node, c.node);
    const std::string b = c.base_json, n = c.node, device = device_of(b, n);
    EXPECT_EQ(document_of(MqttDocument::tag, c.base), "{\"topic\": \"" + b + "/tag\", " + device);
    EXPECT_EQ(document_of(MqttDocument::reader, c.base),
              "{\"name\": \"Reader\", \"unique_id\": \"" + n + "_reader\", \"state_topic\": \"" + b +
                  "/reader\", \"payload_on\": \"lost\", \"payload_off\": \"ok\", \"device_class\": "
                  "\"problem\", \"availability_topic\": \"" +
                  b + "/status\", \"payload_available\": \"online\", \"payload_not_available\": \"offline\", " +
                  device);
    for (const auto &[which, type] : {std::pair{MqttDocument::removed, "removed"}, std::pair{MqttDocument::held, "held"}})
        EXPECT_EQ(document_of(which, c.base), "{\"automation_type\": \"trigger\", \"topic\": \"" + b + "/" + type +
                                                  "\", \"type\": \"" + type + "\", \"subtype\": \"tag\", " + device);
}

// The feedback pin's two buttons, in the reader's device and with its
// availability.
TEST_P(Derived, FeedbackButtons)
{
    const NodeCase &c = GetParam();
    const std::string b = c.base_json, n = c.node;
    for (const auto &[which, name, payload] : {std::tuple{MqttDocument::accept, "Accept", "accept"},
                                               std::tuple{MqttDocument::refuse, "Refuse", "refuse"}})
        EXPECT_EQ(document_of(which, c.base),
                  "{\"name\": \"" + std::string(name) + "\", \"unique_id\": \"" + n + "_" + payload +
                      "\", \"command_topic\": \"" + b + "/feedback\", \"payload_press\": \"" + payload +
                      "\", \"availability_topic\": \"" + b +
                      "/status\", \"payload_available\": \"online\", \"payload_not_available\": \"offline\", " +
                      device_of(b, n));
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, Derived,
    testing::Values(NodeCase{"plain", "front-door", "front-door", "front-door"},
                    NodeCase{"slash", "tagwatch/front-door", "tagwatch_front-door", "tagwatch/front-door"},
                    NodeCase{"leading_and_trailing_slash", "/door/", "_door_", "/door/"},
                    NodeCase{"underscore", "adv_front-door", "adv_front-door__27a303eee4ac", "adv_front-door"},
                    NodeCase{"empty_level", "a//b", "a__b__9ea969bd653c", "a//b"},
                    NodeCase{"host_name", "tagwatch/pi.home.arpa", "tagwatch_pi_home_arpa__e4aad473da5a",
                             "tagwatch/pi.home.arpa"},
                    NodeCase{"quote_and_backslash", "door \"1\"\\2", "door__1__2__733aec3ab74e",
                             "door \\\"1\\\"\\\\2"},
                    NodeCase{"tab", "a\tb", "a_b__6e90e281eadc", "a\\u0009b"},
                    NodeCase{"beyond_ascii", "t\xc3\xbcr", "t__r__675e94fa800d", "t\xc3\xbcr"}),
    row_name);

// Bases that once gave one NODE: their discovery topics and ids would have
// been one device's.
struct NodePairCase {
    const char *name;
    const char *base;
    const char *other;
};

class TwoBases : public testing::TestWithParam<NodePairCase> {};

TEST_P(TwoBases, NeverShareANode)
{
    char node[1024], other[1024];
    mqtt_node(GetParam().base, node, sizeof node);
    mqtt_node(GetParam().other, other, sizeof other);
    EXPECT_STRNE(node, other);
}

INSTANTIATE_TEST_SUITE_P(Mqtt, TwoBases,
                         testing::Values(NodePairCase{"slash_and_underscore", "adv/front-door", "adv_front-door"},
                                         NodePairCase{"dot_and_slash", "a.b", "a/b"},
                                         NodePairCase{"an_escape_written_out", "a/b", "a_2fb"},
                                         NodePairCase{"doubled_underscore", "a__b", "a_b"},
                                         NodePairCase{"a_hash_written_out", "a_b", "a/b//14ce74836bc2"},
                                         NodePairCase{"an_empty_level", "a//b", "a/_/b"}),
                         row_name);

TEST(Mqtt, TheLongestBaseFitsItsDocuments)
{
    const std::string base(253, '"');
    char document[16384];
    for (MqttDocument which : {MqttDocument::tag, MqttDocument::reader, MqttDocument::removed, MqttDocument::held,
                               MqttDocument::accept, MqttDocument::refuse})
        EXPECT_EQ(mqtt_discovery_document(which, base.c_str(), MODEL, VERSION, document, sizeof document), 0);
    EXPECT_EQ(mqtt_discovery_document(MqttDocument::reader, base.c_str(), MODEL, VERSION, document, 100), -1)
        << "a document that does not fit";
    const std::string wide(253, '\x01');
    char node[1024];
    mqtt_node(wide.c_str(), node, sizeof node);
    EXPECT_EQ(std::strlen(node), wide.size() + sizeof "__" - 1 + 12) << "NODE whole, with its hash";
}

// The client id of one machine, configuration and base against one that
// differs in one of them: never the same, so that no two readers kick each
// other off the broker.
struct ClientIdCase {
    const char *name;
    const char *machine;
    const char *config_path;
    const char *base;
};

class ClientId : public testing::TestWithParam<ClientIdCase> {};

std::string client_id(const char *machine, const char *config_path, const char *base)
{
    char id[64];
    mqtt_make_client_id(machine, config_path, base, id, sizeof id);
    return id;
}

TEST_P(ClientId, DiffersWhenOneInputDoes)
{
    const ClientIdCase &c = GetParam();
    const std::string first = client_id("0123456789abcdef0123456789abcdef", "/etc/RC522.conf", "tagwatch/pi");
    const std::string other = client_id(c.machine, c.config_path, c.base);
    for (const std::string &id : {first, other}) {
        ASSERT_EQ(id.size(), std::strlen("tagwatch-") + 12) << id;
        EXPECT_TRUE(id.starts_with("tagwatch-")) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", std::strlen("tagwatch-")), std::string::npos) << id;
    }
    EXPECT_NE(first, other);
    EXPECT_EQ(other, client_id(c.machine, c.config_path, c.base)) << "the same on every start";
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, ClientId,
    testing::Values(
        ClientIdCase{"another_machine", "fedcba9876543210fedcba9876543210", "/etc/RC522.conf", "tagwatch/pi"},
        ClientIdCase{"another_configuration", "0123456789abcdef0123456789abcdef", "/etc/tagwatch/ce1.conf",
                     "tagwatch/pi"},
        ClientIdCase{"another_base", "0123456789abcdef0123456789abcdef", "/etc/RC522.conf", "tagwatch/pi/ce1"},
        // The texts are kept apart: a byte moved from one to the next counts.
        ClientIdCase{"a_byte_moved_across", "0123456789abcdef0123456789abcdef/", "etc/RC522.conf", "tagwatch/pi"}),
    row_name);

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
            static_cast<Broker *>(self)->messages_.push_back(
                std::string(m->topic) + " " +
                std::string(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen)));
        });
        // A message published before the subscription holds would pass it by.
        mosquitto_subscribe_callback_set(subscriber_, [](mosquitto *, void *self, int, int, const int *) {
            static_cast<Broker *>(self)->subscribed_ = true;
        });
        // Until the broker listens; a minute at most, for a loaded machine.
        for (int tries = 0; tries < 600; ++tries) {
            if (mosquitto_connect(subscriber_, "127.0.0.1", port_, 60) == MOSQ_ERR_SUCCESS)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        mosquitto_subscribe(subscriber_, nullptr, "#", 1);
        if (!serve_until([&] { return subscribed_; }))
            ADD_FAILURE() << "the subscriber's subscription was never confirmed";
    }
    ~Broker()
    {
        mosquitto_disconnect(subscriber_);
        mosquitto_destroy(subscriber_);
        if (pid_ > 0) {
            kill(pid_, SIGCONT);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // True once the message has come, times times; two minutes at most.
    bool received(const std::string &message, long times = 1)
    {
        return serve_until([&] { return std::count(messages_.begin(), messages_.end(), message) >= times; });
    }
    // The payloads that came on topic so far, in order.
    std::vector<std::string> payloads(const std::string &topic) const
    {
        std::vector<std::string> found;
        for (const std::string &message : messages_)
            if (message.starts_with(topic + " "))
                found.push_back(message.substr(topic.size() + 1));
        return found;
    }
    std::string log() const { return dir_.read("broker.log"); }
    // True once condition holds, the subscriber served meanwhile; two
    // minutes at most.  A guard, not a measure.
    bool until(const std::function<bool()> &condition) { return serve_until(condition); }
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
    // The subscriber runs in the test's own thread, while the test waits for
    // it: a thread of the library's would be copied into every child the test
    // forks, and no thread may be running at a fork under ThreadSanitizer.
    // What the broker sends meanwhile waits in the socket.  True once done
    // holds; two minutes at most.
    template <typename Done> bool serve_until(Done done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            (void)mosquitto_loop(subscriber_, 100, 1);
        }
        return true;
    }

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
    std::vector<std::string> messages_;
    bool subscribed_ = false;
};

// A client run: the broker's port, the settings after MQTT_HOST= and
// MQTT_PORT=, what its syslog shows before the body runs, and how long a
// second of its waits lasts.
struct ClientRun {
    int port = -1;
    std::string settings = "MQTT_TOPIC=test/reader\n";
    std::string ready = "MQTT: connected to";
    unsigned wait_unit_ms = 1000;
    // A host name of the run's own (a UTS namespace, which only root may
    // have); the child ends with SKIPPED where it cannot.
    const char *host_name = nullptr;
};

constexpr int SKIPPED = 77;
// A client child that hangs is ended after this long.
constexpr unsigned CLIENT_GUARD_S = 120;

// The waits between tries, one a line, in the child's file "waits".
std::FILE *waits_file;

void note_wait(unsigned seconds)
{
    std::fprintf(waits_file, "%u\n", seconds);
    std::fflush(waits_file);
}

// The client in a child of its own, on a simulated board, with the
// broker's settings; its client id in the file "client-id"; once ready,
// body.  The child runs beside the test's thread, which serves the broker's
// subscriber meanwhile (no thread of the test's runs at a fork), until
// finish_client.  The child's own guard ends one that never gets ready.
pid_t start_client(const TempDir &dir, const ClientRun &run, const std::function<void()> &body)
{
    dir.write("RC522.conf", "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(run.port) + "\n" + run.settings);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    alarm(CLIENT_GUARD_S);
    if (std::freopen(dir.file("stdout").c_str(), "w", stdout) == nullptr ||
        std::freopen(dir.file("stderr").c_str(), "w", stderr) == nullptr)
        _exit(1);
    if (run.host_name != nullptr &&
        (unshare(CLONE_NEWUTS) != 0 || sethostname(run.host_name, std::strlen(run.host_name)) != 0))
        _exit(SKIPPED);
    sim::SimBoard board;
    std::FILE *syslog = std::fopen(dir.file("syslog").c_str(), "a");
    board.set_syslog_file(syslog);
    set_board(board);
    set_config_stamp_filter(age_config_stamps);
    waits_file = std::fopen(dir.file("waits").c_str(), "w");
    mqtt_wait_unit_ms(run.wait_unit_ms);
    mqtt_wait_observer(note_wait);
    if (open_config_file(dir.file("RC522.conf").c_str()) != 0 || mqtt_read_settings() != 0)
        _exit(1);
    dir.write("client-id", mqtt_client_id());
    if (mqtt_start() != 0)
        _exit(1);
    while (dir.read("syslog").find(run.ready) == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    body();
    std::fflush(nullptr);
    _exit(0);
}

Outcome finish_client(const TempDir &dir, pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return child_outcome(dir, status);
}

Outcome run_client(const TempDir &dir, const ClientRun &run, const std::function<void()> &body)
{
    return finish_client(dir, start_client(dir, run, body));
}

void wait_for_file(const TempDir &dir, const std::string &name)
{
    while (!dir.exists(name))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Tells the client of an event of a tag with that UID and no NDEF, whose
// id is its UID.
void hear_tag(EventKind kind, const char *serial_hex)
{
    Tag tag;
    std::snprintf(tag.serial_hex, sizeof tag.serial_hex, "%s", serial_hex);
    std::snprintf(tag.id, sizeof tag.id, "%s", serial_hex);
    Event event;
    event.kind = kind;
    event.tag = &tag;
    mqtt_hear(event);
}

// A client that runs until the test writes the file "stop" into its folder.
pid_t start_client_until_stop(const TempDir &dir, const ClientRun &run)
{
    return start_client(dir, run, [&] {
        wait_for_file(dir, "stop");
        mqtt_stop();
    });
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Mqtt, StopPublishesOfflineAndCloses)
{
    TempDir dir;
    Broker broker(dir);
    Outcome o = run_client(dir, ClientRun{broker.port()}, [&] {
        hear_tag(EventKind::tag_gone, "04a1b2c3d4e5f6");
        hear_tag(EventKind::tag_held, "04a1b2c3");
        mqtt_stop();
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(broker.received("test/reader/status online"));
    EXPECT_TRUE(broker.received("test/reader/removed 04a1b2c3d4e5f6"));
    EXPECT_TRUE(broker.received("test/reader/held 04a1b2c3"));
    EXPECT_TRUE(broker.received("test/reader/status offline"));
    EXPECT_TRUE(broker.logged("Received DISCONNECT from " + dir.read("client-id")))
        << "closed by the client, not through its will:\n"
        << broker.log();
}

// A broker that takes the connection and then answers nothing: the stop
// ends all the same, after its own wait.  The bound is many times that wait,
// for a loaded machine; a stop that waited for the broker (a minute, until
// the keep-alive gives up) would pass it.
TEST(Mqtt, StopReturnsWhenTheBrokerDoesNotAnswer)
{
    TempDir dir;
    Broker broker(dir);
    Outcome o = run_client(dir, ClientRun{broker.port()}, [&] {
        kill(broker.pid(), SIGSTOP);
        const auto start = std::chrono::steady_clock::now();
        mqtt_stop();
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > std::chrono::milliseconds(15 * MQTT_STOP_MS))
            std::printf("the stop took %lld ms\n",
                        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(broker.received("test/reader/status online"));
}

// Two readers on one base (two configurations on one machine): the first
// keeps its one connection; the second is told once, publishes nothing, not
// even its will, and tries again every minute (shortened here) until the
// first has stopped, then takes the base over.
TEST(Mqtt, TwoReadersOnOneBaseTakeTurnsWithoutKicking)
{
    TempDir dir, first_dir, second_dir;
    Broker broker(dir);
    ClientRun run{broker.port()};
    run.wait_unit_ms = 20;
    const pid_t first_reader = start_client_until_stop(first_dir, run);
    EXPECT_TRUE(broker.received("test/reader/status online"));
    const pid_t second_reader = start_client(second_dir, run, [&] {
        hear_tag(EventKind::tag_found, "04a1b2c3");
        mqtt_stop();
    });
    const auto turned_away = [&](size_t times) {
        const std::vector<std::string> waits = lines_of(second_dir.read("waits"));
        return waits.size() >= times && std::all_of(waits.begin(), waits.end(), [](auto &w) { return w == "60"; });
    };
    EXPECT_TRUE(broker.until([&] { return turned_away(3); })) << second_dir.read("waits");
    first_dir.write("stop", "");
    const Outcome first = finish_client(first_dir, first_reader);
    const Outcome second = finish_client(second_dir, second_reader);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;

    const std::string first_id = first_dir.read("client-id"), second_id = second_dir.read("client-id");
    EXPECT_NE(first_id, second_id);
    EXPECT_EQ(count_lines(first.syslog, "MQTT: connected to"), 1) << "never kicked off:\n" << first.syslog;
    EXPECT_EQ(count_lines(first.syslog, "MQTT: can't connect"), 0) << first.syslog;
    EXPECT_EQ(count_lines(second.syslog, "daemon.err MQTT: another reader is online on test/reader; give each "
                                         "reader its own MQTT_TOPIC="),
              1)
        << second.syslog;
    EXPECT_EQ(count_lines(second.syslog, "MQTT: connected to"), 1) << second.syslog;
    EXPECT_TRUE(broker.received("test/reader/tag 04a1b2c3"));
    EXPECT_TRUE(broker.received("test/reader/status offline", 2));
    // The second's will never sent, the first's status never overwritten.
    EXPECT_EQ(broker.payloads("test/reader/status"), (std::vector<std::string>{"online", "offline", "online", "offline"}));
    EXPECT_EQ(broker.payloads("test/reader/owner"), (std::vector<std::string>{first_id, second_id}));
    const std::string log = broker.log();
    const size_t first_gone = log.find("Received DISCONNECT from " + first_id);
    const size_t second_publishes = log.find("Received PUBLISH from " + second_id);
    ASSERT_NE(first_gone, std::string::npos) << log;
    EXPECT_GT(second_publishes, first_gone) << "nothing published while the first held the base:\n" << log;
}

// Publishes a retained message on the broker (an empty payload clears it).
void retain(int port, const char *topic, const std::string &payload)
{
    mosquitto *other = mosquitto_new(nullptr, true, nullptr);
    bool published = false;
    mosquitto_user_data_set(other, &published);
    mosquitto_publish_callback_set(other, [](mosquitto *, void *self, int) { *static_cast<bool *>(self) = true; });
    bool sent = mosquitto_connect(other, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
                mosquitto_publish(other, nullptr, topic, static_cast<int>(payload.size()), payload.data(), 1, true) ==
                    MOSQ_ERR_SUCCESS;
    for (int loops = 0; sent && loops < 2400 && !published; ++loops)
        sent = mosquitto_loop(other, 50, 1) == MOSQ_ERR_SUCCESS;
    EXPECT_TRUE(published) << topic;
    mosquitto_disconnect(other);
    mosquitto_destroy(other);
}

// A reader that connects while the base's retained status says "online":
// whose the base is decides.  Its own (a power cut, and the reader back
// before the broker sent its will) or nobody's is taken at once; only
// another reader's is left alone.
struct RetainedOwnerCase {
    const char *name;
    const char *owner;   // nullptr: the reader's own client id; "": none
    bool taken;
};

class RetainedOnline : public testing::TestWithParam<RetainedOwnerCase> {};

TEST_P(RetainedOnline, TheBaseIsLeftOnlyToAnotherReader)
{
    TempDir dir, client_dir;
    Broker broker(dir);
    ClientRun run{broker.port()};
    // Once, for the client id, which the second run has again.
    EXPECT_EQ(run_client(client_dir, run, [] { mqtt_stop(); }).status, 0);
    const std::string id = client_dir.read("client-id");
    retain(broker.port(), "test/reader/owner", GetParam().owner == nullptr ? id : GetParam().owner);
    retain(broker.port(), "test/reader/status", "online");
    client_dir.write("syslog", "");
    run.ready = GetParam().taken ? "MQTT: connected to" : "MQTT: another reader is online on test/reader";
    const Outcome o = run_client(client_dir, run, [] { mqtt_stop(); });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "MQTT: connected to"), GetParam().taken ? 1 : 0) << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "MQTT: another reader is online"), GetParam().taken ? 0 : 1) << o.syslog;
}

INSTANTIATE_TEST_SUITE_P(Mqtt, RetainedOnline,
                         testing::Values(RetainedOwnerCase{"its_own", nullptr, true},
                                         RetainedOwnerCase{"nobodys", "", true},
                                         RetainedOwnerCase{"another_readers", "tagwatch-0123456789ab", false}),
                         row_name);

// Connects with the client id, which takes the connection from whoever has
// it, and leaves again.
void take_connection(int port, const std::string &id)
{
    mosquitto *other = mosquitto_new(id.c_str(), true, nullptr);
    bool connected = false;
    mosquitto_user_data_set(other, &connected);
    mosquitto_connect_callback_set(other, [](mosquitto *, void *self, int) { *static_cast<bool *>(self) = true; });
    if (mosquitto_connect(other, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS)
        for (int loops = 0; loops < 2400 && !connected; ++loops)
            if (mosquitto_loop(other, 50, 1) != MOSQ_ERR_SUCCESS)
                break;
    EXPECT_TRUE(connected);
    mosquitto_disconnect(other);
    mosquitto_destroy(other);
}

// Connections that the broker took and then dropped, each after a hold:
// one dropped at once does not start the waits again from one second (they
// grow as for a refused connect); only one that stayed up a minute does.
struct DropCase {
    const char *name;
    std::vector<unsigned> hold_units;   // how long each connection is left up, in units of the waits
    std::vector<std::string> waits;     // the waits after the drops
};

class Dropped : public testing::TestWithParam<DropCase> {};

TEST_P(Dropped, WaitsStartAgainOnlyAfterAMinuteUp)
{
    constexpr unsigned UNIT_MS = 50;
    TempDir dir, client_dir;
    Broker broker(dir);
    ClientRun run{broker.port()};
    run.wait_unit_ms = UNIT_MS;
    const pid_t reader = start_client_until_stop(client_dir, run);
    const auto connections = [&] { return count_lines(client_dir.read("syslog"), "MQTT: connected to"); };
    EXPECT_TRUE(broker.until([&] { return connections() == 1; }));
    const std::string id = client_dir.read("client-id");
    int drop = 0;
    for (const unsigned hold : GetParam().hold_units) {
        // At least this long: the connection was up before the test saw it.
        std::this_thread::sleep_for(std::chrono::milliseconds(hold * UNIT_MS));
        take_connection(broker.port(), id);
        ++drop;
        EXPECT_TRUE(broker.until([&] { return connections() == drop + 1; })) << client_dir.read("syslog");
    }
    client_dir.write("stop", "");
    const Outcome o = finish_client(client_dir, reader);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> waits = lines_of(client_dir.read("waits"));
    const size_t count = GetParam().waits.size();
    ASSERT_GE(waits.size(), count);
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(count)),
              GetParam().waits);
}

INSTANTIATE_TEST_SUITE_P(Mqtt, Dropped,
                         testing::Values(DropCase{"at_once_each_time", {0, 0, 0}, {"1", "2", "4"}},
                                         DropCase{"at_once_after_a_minute_up", {0, 0, 80, 0}, {"1", "2", "1", "2"}}),
                         row_name);

// A broker of the test's own on the loopback, in a thread: it takes one
// connection, reads its CONNECT and answers it only once the stop has
// begun, acknowledges each PUBLISH, and writes down the packets that came
// after CONNECT until the connection ends: "PUBLISH topic payload|",
// "DISCONNECT|", "type N|".
class LateBroker {
public:
    LateBroker()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ == -1 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LateBroker()
    {
        if (thread_.joinable())
            thread_.join();
        close(listener_);
    }
    int port() const { return port_; }
    // Until the client's CONNECT has come.
    void wait_for_connect()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return connected_; });
    }
    void answer() { answer_ = true; }
    // Ends the connection from this side, once the client has had its time.
    std::string packets()
    {
        if (const int fd = connection_; fd != -1)
            (void)shutdown(fd, SHUT_RDWR);
        thread_.join();
        return packets_;
    }

private:
    bool read_all(int fd, uint8_t *buffer, size_t length)
    {
        while (length > 0) {
            const ssize_t got = read(fd, buffer, length);
            if (got == -1 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            buffer += got;
            length -= static_cast<size_t>(got);
        }
        return true;
    }
    // One packet: its first byte and its body.
    bool read_packet(int fd, uint8_t &first, std::vector<uint8_t> &body)
    {
        size_t length = 0;
        uint8_t byte;
        if (!read_all(fd, &first, 1))
            return false;
        for (unsigned shift = 0; shift < 28; shift += 7) {
            if (!read_all(fd, &byte, 1))
                return false;
            length |= static_cast<size_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0)
                break;
        }
        body.resize(length);
        return read_all(fd, body.data(), length);
    }
    void serve()
    {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        connection_ = fd;
        uint8_t first;
        std::vector<uint8_t> body;
        if (fd == -1 || !read_packet(fd, first, body) || first >> 4 != 1) {
            packets_ = "no CONNECT";
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connected_ = true;
            changed_.notify_all();
        }
        while (!answer_)
            usleep(1000);
        const uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
        if (write(fd, connack, sizeof connack) != static_cast<ssize_t>(sizeof connack))
            packets_ += "CONNACK not sent|";
        while (read_packet(fd, first, body)) {
            const unsigned type = first >> 4;
            if (type == 3 && body.size() >= 2) {
                const size_t topic_length = static_cast<size_t>(body[0] << 8 | body[1]);
                const size_t id_length = (first & 0x06) != 0 ? 2 : 0;
                const size_t payload_at = 2 + topic_length + id_length;
                if (payload_at > body.size())
                    break;
                packets_ += "PUBLISH " + std::string(body.begin() + 2, body.begin() + 2 + static_cast<long>(topic_length)) +
                            " " + std::string(body.begin() + static_cast<long>(payload_at), body.end()) + "|";
                if (id_length != 0) {
                    const uint8_t puback[] = {0x40, 0x02, body[2 + topic_length], body[3 + topic_length]};
                    (void)!write(fd, puback, sizeof puback);
                }
            } else if ((type == 8 || type == 10) && body.size() >= 2) {
                // The client's look at whose the base is, before it
                // publishes: answered (SUBACK, UNSUBACK), not written down.
                const uint8_t ack[] = {static_cast<uint8_t>(type == 8 ? 0x90 : 0xb0),
                                       static_cast<uint8_t>(type == 8 ? 3 : 2), body[0], body[1], 0};
                (void)!write(fd, ack, type == 8 ? 5 : 4);
            } else if (type == 14) {
                packets_ += "DISCONNECT|";
            } else {
                packets_ += "type " + std::to_string(type) + "|";
            }
        }
        close(fd);
        connection_ = -1;
    }

    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::atomic<bool> answer_{false};
    std::atomic<int> connection_{-1};
    std::string packets_;
};

LateBroker *late_broker;

// The broker's answer comes only after the stop has begun: nothing but
// "offline" is published, and the client closes the connection.
TEST(Mqtt, AStopBeforeTheBrokersAnswerPublishesOnlyOffline)
{
    TempDir dir;
    Outcome o = run_in_child(dir, [&](int fd) {
        LateBroker broker;
        late_broker = &broker;
        dir.write("RC522.conf", "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(broker.port()) +
                                    "\nMQTT_TOPIC=test/reader\n");
        sim::SimBoard board;
        std::FILE *syslog = std::fopen(dir.file("syslog").c_str(), "a");
        board.set_syslog_file(syslog);
        set_board(board);
        if (broker.port() == -1 || open_config_file(dir.file("RC522.conf").c_str()) != 0 ||
            mqtt_read_settings() != 0 || mqtt_start() != 0)
            return 1;
        broker.wait_for_connect();
        mqtt_when_stop_begun([] { late_broker->answer(); });
        mqtt_stop();
        put_result(fd, broker.packets());
        return 0;
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "PUBLISH test/reader/status offline|DISCONNECT|") << o.syslog;
}

// No broker listens: the network thread tells the refusal, once, while the
// daemon ends its start-up and polls, each thread on its own.
TEST(Mqtt, ARefusedConnectionIsToldOnceWhileTheDaemonRuns)
{
    TempDir dir;
    const int port = free_loopback_port();
    ASSERT_NE(port, -1);
    DaemonRun run;
    run.config = base_config() + "MQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(port) + "\n";
    run.scenario = scenario_of({}, 1.0);
    const std::string refused = "daemon.err MQTT: can't connect to 127.0.0.1:" + std::to_string(port) + ": " +
                                std::strerror(ECONNREFUSED) + "\n";
    run.after_loop = [&](sim::SimBoard &, int) {
        // The child's guard ends a wait for a line that never comes.
        while (dir.read("syslog").find(refused) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    Outcome o = run_daemon(dir, run);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "MQTT: can't connect"), 1) << o.syslog;
    EXPECT_EQ(o.err.find("ThreadSanitizer"), std::string::npos) << o.err;
}

// Publishes one message, QoS 1, as a client of its own.
void publish_once(int port, const std::string &topic, const std::string &payload)
{
    mosquitto *publisher = mosquitto_new(nullptr, true, nullptr);
    int mid = -1;
    bool sent = false;
    mosquitto_user_data_set(publisher, &sent);
    mosquitto_publish_callback_set(publisher, [](mosquitto *, void *self, int) { *static_cast<bool *>(self) = true; });
    if (mosquitto_connect(publisher, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
        mosquitto_publish(publisher, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                          false) == MOSQ_ERR_SUCCESS)
        for (int loops = 0; loops < 2400 && !sent; ++loops)
            if (mosquitto_loop(publisher, 50, 1) != MOSQ_ERR_SUCCESS)
                break;
    EXPECT_TRUE(sent) << topic;
    mosquitto_disconnect(publisher);
    mosquitto_destroy(publisher);
}

// Home Assistant's birth on PREFIX/status: every document again, for a
// Home Assistant whose broker lost them.
TEST(Mqtt, HomeAssistantOnlinePublishesTheDocumentsAgain)
{
    TempDir dir, client_dir;
    Broker broker(dir);
    ClientRun run{broker.port()};
    run.settings += "MQTT_DISCOVERY=homeassistant\n";
    const pid_t reader = start_client_until_stop(client_dir, run);
    const std::vector<std::string> topics = {
        "homeassistant/tag/test_reader/config", "homeassistant/binary_sensor/test_reader/config",
        "homeassistant/device_automation/test_reader/removed/config",
        "homeassistant/device_automation/test_reader/held/config"};
    for (const std::string &topic : topics)
        EXPECT_TRUE(broker.until([&] { return broker.payloads(topic).size() == 1; })) << topic;
    EXPECT_TRUE(broker.logged("homeassistant/status (QoS 1)")) << "subscribed:\n" << broker.log();
    publish_once(broker.port(), "homeassistant/status", "online");
    for (const std::string &topic : topics) {
        EXPECT_TRUE(broker.until([&] { return broker.payloads(topic).size() == 2; })) << topic;
        const std::vector<std::string> documents = broker.payloads(topic);
        EXPECT_EQ(documents.front(), documents.back()) << topic;
    }
    client_dir.write("stop", "");
    const Outcome o = finish_client(client_dir, reader);
    EXPECT_EQ(o.status, 0) << o.err;
}

// A broker that takes the connection but never answers CONNECT (here a
// socket that nobody accepts from) is told by what happened, once.
TEST(Mqtt, ABrokerThatNeverAnswersIsToldSo)
{
    TempDir dir;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listener, -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ClientRun run{ntohs(address.sin_port)};
    run.wait_unit_ms = 10;
    run.ready = "MQTT: can't connect";
    Outcome o = run_client(dir, run, [&] {
        while (lines_of(dir.read("waits")).size() < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        mqtt_stop();
    });
    close(listener);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(count_lines(o.syslog, "daemon.err MQTT: can't connect to 127.0.0.1:" + std::to_string(run.port) +
                                        ": no answer within 10 s"),
              1)
        << o.syslog;
    EXPECT_EQ(count_lines(o.syslog, "MQTT: can't connect"), 1) << o.syslog;
}

// A host name that holds wildcards gives a default base that holds '_'
// in their place, which the client can publish to.
TEST(Mqtt, WildcardsInTheHostNameBecomeUnderscores)
{
    TempDir dir;
    Broker broker(dir);
    ClientRun run{broker.port()};
    run.settings = "";
    run.host_name = "pi+plus#$x";
    Outcome o = run_client(dir, run, [] { mqtt_stop(); });
    if (o.status == SKIPPED)
        GTEST_SKIP() << "skipped: a host name of the test's own needs root (a UTS namespace)";
    EXPECT_EQ(o.status, 0) << o.err << o.syslog;
    EXPECT_TRUE(broker.received("tagwatch/pi_plus__x/status online"));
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

// A sticker written by Home Assistant's app reaches it by the id of its
// URI, when it is handled, held and when it leaves; a tag without NDEF by
// its UID.
TEST(Mqtt, TagHeldAndRemovedMessagesCarryTheTagsId)
{
    TempDir dir;
    Broker broker(dir);
    const std::string id = "8f3e2c1a-5d7b-4c3e-9a1f-2b6d8e0c4a17";
    sim::TagSpec sticker = sim::make_tag("sticker", {0x04, 0xd2, 0xa4, 0xc2, 0xe1, 0x73, 0x80}, sim::Memory::ntag213);
    ASSERT_EQ(sim::write_ndef(sticker, "https://www.home-assistant.io/tag/" + id, ""), "");
    const sim::TagSpec plain = sim::make_tag("plain", {0x04, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6}, sim::Memory::ntag213);
    DaemonRun run;
    run.config = base_config() + "TAG_HELD_MS=300\nMQTT_HOST=127.0.0.1\nMQTT_PORT=" + std::to_string(broker.port()) +
                 "\nMQTT_TOPIC=test/reader\n";
    // Each lies on the reader well past the held time and is gone well before the end.
    run.scenario = scenario_of({{sticker, 0.1, 1.5}, {plain, 3.0, 4.5}}, 7.0);
    // The tags come once the client is connected (the child's guard ends a
    // client that never connects); the run's stop hands on what is queued.
    bool connected = false;
    run.before_pass = [&](sim::SimBoard &) {
        while (!connected && !(connected = dir.read("syslog").find("MQTT: connected to") != std::string::npos))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.syslog;
    EXPECT_TRUE(broker.received("test/reader/tag " + id));
    EXPECT_TRUE(broker.received("test/reader/held " + id));
    EXPECT_TRUE(broker.received("test/reader/removed " + id));
    EXPECT_TRUE(broker.received("test/reader/tag 04a1b2c3d4e5f6"));
    EXPECT_TRUE(broker.received("test/reader/held 04a1b2c3d4e5f6"));
    EXPECT_TRUE(broker.received("test/reader/removed 04a1b2c3d4e5f6"));
    EXPECT_TRUE(broker.received("test/reader/status offline"));
}

// What presses the feedback pin's payloads from inside the daemon's child,
// once the thread of the daemon's client runs (no thread may run at a
// fork): a client of its own, and the steps done so far, each taken at a
// pass once what the step before asked for is on the pin.
struct Presser {
    int port = 0;
    mosquitto *client = nullptr;
    size_t step = 0;
    int passes = 0;
    std::string done;

    void publish(const char *payload)
    {
        (void)mosquitto_publish(client, nullptr, "test/reader/feedback", static_cast<int>(std::strlen(payload)),
                                payload, 1, false);
        (void)mosquitto_loop(client, 0, 1);
    }
};

// The daemon with a feedback pin driven from MQTT, in real time: accept, a
// payload the daemon does not know twice, then on and off, each once the
// pin has done what the one before asked.  A tag lying on the reader is
// held, on BASE/held; the buttons are announced; the tag's outcome leaves
// the pin alone.
TEST(Mqtt, FeedbackPayloadsDriveThePinAndAHeldTagIsPublished)
{
    TempDir dir;
    Broker broker(dir);
    DaemonRun run;
    run.config = base_config() + "GPIO=17\nFEEDBACK_PIN=27\nFEEDBACK=mqtt\nTAG_HELD_MS=300\nMQTT_HOST=127.0.0.1\n"
                 "MQTT_PORT=" + std::to_string(broker.port()) + "\nMQTT_TOPIC=test/reader\n"
                 "MQTT_DISCOVERY=homeassistant\n";
    run.args = {"-d"};
    run.scenario = scenario_of({{sim::make_tag("t", {0x04, 0xa1, 0xb2, 0xc3}), 0.5, -1}}, 600.0);
    run.trace = true;
    Presser presser;
    presser.port = broker.port();
    struct Step {
        const char *name;
        std::function<bool()> reached;
        std::vector<const char *> then;   // the payloads it publishes
    };
    // The pin starts low: "gpio 27 0" once at its opening.
    const std::vector<Step> steps{
        {"subscribed", [&] { return dir.read("broker.log").find("test/reader/feedback (QoS 1)") != std::string::npos; },
         {"accept"}},
        {"accepted", [&] { return count_lines(dir.read("trace"), "gpio 27 0") >= 2; }, {"blink", "blink", "on"}},
        {"on", [&] { return count_lines(dir.read("trace"), "gpio 27 1") >= 2; }, {"off"}},
        {"off", [&] { return count_lines(dir.read("trace"), "gpio 27 0") >= 3; }, {}},
    };
    // A pass takes 200 ms of real time: two minutes a step at most, for a
    // loaded machine; then the rest of the run goes by at once.
    constexpr int PASSES_A_STEP = 600;
    run.before_pass = [&](sim::SimBoard &board) {
        if (presser.step == steps.size())
            return;
        if (presser.client == nullptr) {
            board.set_speed(1.0);
            presser.client = mosquitto_new(nullptr, true, nullptr);
            if (mosquitto_connect(presser.client, "127.0.0.1", presser.port, 60) != MOSQ_ERR_SUCCESS)
                presser.step = steps.size();
        }
        const Step &step = steps[presser.step];
        if (step.reached()) {
            presser.done += std::string(step.name) + "\n";
            for (const char *payload : step.then)
                presser.publish(payload);
            ++presser.step;
            presser.passes = 0;
        } else if (++presser.passes == PASSES_A_STEP) {
            presser.step = steps.size();
        }
        if (presser.step == steps.size())
            board.set_speed(0);
    };
    run.after_loop = [&](sim::SimBoard &, int fd) { put_result(fd, presser.done); };
    Outcome o = run_daemon(dir, run);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.result, "subscribed\naccepted\non\noff\n") << dir.read("trace");
    EXPECT_EQ(count_lines(dir.read("trace"), "gpio 27 "), 5) << dir.read("trace");
    EXPECT_EQ(count_lines(o.err, "Feedback: payload ignored: blink"), 1) << o.err;
    EXPECT_EQ(count_lines(o.err, "Feedback: "), 1) << o.err;
    EXPECT_TRUE(broker.received("test/reader/held 04a1b2c3"));
    char accept[16384], refuse[16384];
    ASSERT_EQ(mqtt_discovery_document(MqttDocument::accept, "test/reader", "MFRC522 version 2.0", mqtt_sw_version(),
                                      accept, sizeof accept),
              0);
    ASSERT_EQ(mqtt_discovery_document(MqttDocument::refuse, "test/reader", "MFRC522 version 2.0", mqtt_sw_version(),
                                      refuse, sizeof refuse),
              0);
    EXPECT_TRUE(broker.received(std::string("homeassistant/button/test_reader/accept/config ") + accept));
    EXPECT_TRUE(broker.received(std::string("homeassistant/button/test_reader/refuse/config ") + refuse));
}

} // namespace
