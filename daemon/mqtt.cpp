// The MQTT client.  Two threads meet here: the daemon's, which hands over
// tags, removals, held tags and the reader's health and never waits on the
// network, and the network thread, which connects (the library's blocking
// connect, name lookup included), runs the library's loop while connected,
// and waits before the next try.  Every callback of the library runs in the
// network thread, its log callback aside, which the publishing thread may
// call too.  Publishing goes through the library's thread-safe
// mosquitto_publish, which only queues the packet for the network thread.
// The library is loaded at the client's start, not linked: a daemon without
// MQTT_HOST= does not carry it, nor the TLS libraries it loads in turn.

#include "mqtt.h"
#include "mqtt_testing.h"

#include "board.h"
#include "config.h"
#include "feedback.h"
#include "report.h"

#include <mosquitto.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The library's file, by its soname.
constexpr const char *LIBRARY_FILE = "libmosquitto.so.1";
// Where systemd keeps the machine's id, which makes the client id differ
// from one machine to the next.
constexpr const char *MACHINE_ID_FILE = "/etc/machine-id";
// A setting's value as the configuration holds it (a line has at most 253
// characters), with its terminator.
constexpr size_t VALUE_SIZE = 255;
// Why a connection failed: the library's text, and what it logged.
constexpr size_t REASON_SIZE = 2 * VALUE_SIZE;
// NODE: a byte for each of BASE's, then "__" and 12 hex digits at most.
constexpr size_t NODE_SIZE = VALUE_SIZE + sizeof "__" - 1 + 12;
constexpr size_t CLIENT_ID_SIZE = sizeof "tagwatch-" + 12;
// A tag's id: its UID in hex, or the id a Home Assistant tag carries.
constexpr size_t PAYLOAD_SIZE = sizeof Tag::id;
constexpr unsigned long long PORT_MAX = 65535;
constexpr unsigned PORT_PLAIN = 1883;
constexpr unsigned PORT_TLS = 8883;
constexpr int KEEPALIVE_S = 60;
// At least once: a tag or a state that reaches the broker is not lost.
constexpr int QOS = 1;
// The retained states read on connect: at most once, so that they reach
// the client ahead of the answer that ends the check.
constexpr int CHECK_QOS = 0;
// Waits between tries to connect: doubled after each, up to a minute, and
// back to the first only after a connection that stayed up a minute.
constexpr unsigned FIRST_WAIT_S = 1;
constexpr unsigned LONGEST_WAIT_S = 60;
constexpr unsigned STAYED_UP_S = 60;
// How long a broker that took the connection may leave it unanswered.
constexpr unsigned ANSWER_WAIT_S = 10;
// Queued messages older than this are dropped when the broker is back.
constexpr unsigned MAX_AGE_DEFAULT_S = 30;
constexpr unsigned long long MAX_AGE_LONGEST_S = 86400;
// The library's loop returns this often while nothing happens.
constexpr unsigned LOOP_TIMEOUT_MS = 1000;
// A login file is two short lines; anything longer is not one.
constexpr size_t LOGIN_FILE_MAX = 2 * VALUE_SIZE;
// Topics: BASE or the discovery prefix, with NODE and the longest suffix.
constexpr size_t TOPIC_SIZE = VALUE_SIZE + NODE_SIZE + sizeof "/device_automation//removed/config";
// A discovery document, with BASE six times, each escaped at worst to six
// characters a byte, and NODE twice.
constexpr size_t DOCUMENT_SIZE = 16384;
constexpr size_t MODEL_SIZE = 64;
constexpr size_t SUBSCRIPTIONS_MAX = 4;

struct Settings {
    char host[VALUE_SIZE];
    unsigned port;
    char base[VALUE_SIZE];
    char node[NODE_SIZE];
    char discovery[VALUE_SIZE];
    char cafile[VALUE_SIZE];
    unsigned max_age_s;
    char client_id[CLIENT_ID_SIZE];
    char model[MODEL_SIZE];
    // From the login file; an empty user: no login.
    char user[VALUE_SIZE];
    char password[VALUE_SIZE];
};

enum class Kind : uint8_t { tag, removed, held };

struct Topics {
    char tag[TOPIC_SIZE];
    char removed[TOPIC_SIZE];
    char held[TOPIC_SIZE];
    char status[TOPIC_SIZE];
    char owner[TOPIC_SIZE];
    char reader[TOPIC_SIZE];
};

// A discovery document and where it goes.
struct Discovery {
    MqttDocument which;
    const char *component;
    const char *object;   // after NODE in the topic
    bool (*wanted)();     // whether it is published; nullptr: always
    char topic[TOPIC_SIZE];
    char document[DOCUMENT_SIZE];
};

// A topic the client listens to once it holds the base, and what it does
// with a message there; in the network thread.
struct Subscription {
    char topic[TOPIC_SIZE];
    void (*heard)(const char *payload, size_t length);
};

struct Queued {
    uint64_t number;   // tells a message from one that took its place
    uint64_t at_ns;    // when it happened, on the board's clock
    Kind kind;
    char id[PAYLOAD_SIZE];
};

// What both threads see, under mutex.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Queued queue[MQTT_QUEUE_LIMIT];
    size_t first = 0;
    size_t count = 0;
    uint64_t next_number = 0;
    // The client holds the base: the broker answered and no other reader is
    // online there.
    bool connected = false;
    // The broker answered this connection's CONNECT.
    bool answered = false;
    // CONNECT is sent, and the broker's answer and the check for another
    // reader are awaited.
    bool connecting = false;
    // This outage's drop line is told; the last reason told for it.
    bool drop_told = false;
    char reason[REASON_SIZE] = "";
    bool reader_lost = false;
    bool stopping = false;
    bool finished = false;
    // Messages the broker took once the daemon began to stop.
    std::vector<int> taken;
};

// The library's functions that the client calls, typed by its header.
struct Library {
    decltype(&mosquitto_lib_init) lib_init;
    decltype(&mosquitto_new) new_client;
    decltype(&mosquitto_threaded_set) threaded_set;
    decltype(&mosquitto_connect_callback_set) connect_callback_set;
    decltype(&mosquitto_disconnect_callback_set) disconnect_callback_set;
    decltype(&mosquitto_publish_callback_set) publish_callback_set;
    decltype(&mosquitto_message_callback_set) message_callback_set;
    decltype(&mosquitto_unsubscribe_callback_set) unsubscribe_callback_set;
    decltype(&mosquitto_log_callback_set) log_callback_set;
    decltype(&mosquitto_will_set) will_set;
    decltype(&mosquitto_username_pw_set) username_pw_set;
    decltype(&mosquitto_tls_set) tls_set;
    decltype(&mosquitto_connect) connect;
    decltype(&mosquitto_loop) loop;
    decltype(&mosquitto_publish) publish;
    decltype(&mosquitto_subscribe) subscribe;
    decltype(&mosquitto_unsubscribe) unsubscribe;
    decltype(&mosquitto_disconnect) disconnect;
    decltype(&mosquitto_strerror) strerror;
    decltype(&mosquitto_connack_string) connack_string;
};

const char *library_file = LIBRARY_FILE;
// Called once the stop has begun (tests).
void (*stop_begun)() = nullptr;
unsigned wait_unit_ms = 1000;
void (*wait_observer)(unsigned seconds);
Library library;
bool enabled;
bool offline;
Settings settings;
Topics topics;
Discovery discoveries[] = {
    {MqttDocument::tag, "tag", "", nullptr, "", ""},
    {MqttDocument::reader, "binary_sensor", "", nullptr, "", ""},
    {MqttDocument::removed, "device_automation", "/removed", nullptr, "", ""},
    {MqttDocument::held, "device_automation", "/held", nullptr, "", ""},
    // The feedback pin's buttons, when BASE/feedback drives it.
    {MqttDocument::accept, "button", "/accept", feedback_from_mqtt, "", ""},
    {MqttDocument::refuse, "button", "/refuse", feedback_from_mqtt, "", ""},
};
Subscription subscriptions[SUBSCRIPTIONS_MAX];
size_t subscription_count;
mosquitto *client;
Shared shared;
// One publisher at a time, so that messages reach the library in order and
// a retained state is never overtaken by an older one.
std::mutex sending;
// The first error the library logged on this try: OpenSSL's reason for a
// refused handshake.
std::mutex log_mutex;
char logged_error[VALUE_SIZE];

// The network thread's alone: the check for another reader on the base, on
// each connection, from the broker's answer to that of the last UNSUBSCRIBE.
struct Check {
    bool checking;
    bool decided;
    bool another;   // another reader was found online: this connection is given up
    bool told;      // and told, until the client holds the base again
    int last_mid;
    char status[VALUE_SIZE];
    char owner[VALUE_SIZE];
};
Check check;
// When this connection took the base, and whether it did.
bool held_base;
std::chrono::steady_clock::time_point held_since;

std::chrono::milliseconds wait_units(unsigned seconds)
{
    return std::chrono::milliseconds(static_cast<uint64_t>(seconds) * wait_unit_ms);
}

// A number setting from least to most into number, which keeps its default
// when the key is absent or empty; 1 when it is no such number (reported,
// by the key without its '=').
int read_number(const char *key, unsigned long long least, unsigned long long most, unsigned &number)
{
    char value[VALUE_SIZE];
    if (!find_config_text(key, value))
        return 0;
    unsigned long long found;
    if (!parse_whole_number(value, &found) || found < least || found > most) {
        report(ReportKind::failure, "Invalid %.*s: %s\n", static_cast<int>(std::strlen(key) - 1), key, value);
        return 1;
    }
    number = static_cast<unsigned>(found);
    return 0;
}

int read_port()
{
    settings.port = settings.cafile[0] != '\0' ? PORT_TLS : PORT_PLAIN;
    return read_number("MQTT_PORT=", 1, PORT_MAX, settings.port);
}

int read_max_age()
{
    settings.max_age_s = MAX_AGE_DEFAULT_S;
    return read_number("MQTT_MAX_AGE_S=", 1, MAX_AGE_LONGEST_S, settings.max_age_s);
}

// The host name, its wildcards made '_': a topic cannot hold them.
int read_host_name(char (&host)[VALUE_SIZE])
{
    if (gethostname(host, sizeof host - 1) == -1) {
        report(ReportKind::failure, "Can't get the host name: %s\n", std::strerror(errno));
        return 1;
    }
    host[sizeof host - 1] = '\0';
    for (char *c = host; (c = std::strpbrk(c, "+#$")) != nullptr;)
        *c = '_';
    return 0;
}

// BASE: MQTT_TOPIC= without its trailing '/', or tagwatch/ and the host name.
// A wildcard cannot be published to, and the broker keeps topics that start
// with '$' to itself.
int read_base(const char *host)
{
    char value[VALUE_SIZE] = "";
    bool given = find_config_param("MQTT_TOPIC=", value, VALUE_SIZE - 1, 1) == 1;
    if (!given) {
        std::snprintf(settings.base, sizeof settings.base, "tagwatch/%.*s", static_cast<int>(VALUE_SIZE - 10),
                      host);
        return 0;
    }
    std::memcpy(settings.base, value, sizeof value);
    size_t length = std::strlen(settings.base);
    while (length > 0 && settings.base[length - 1] == '/')
        settings.base[--length] = '\0';
    if (length == 0 || settings.base[0] == '$' || std::strpbrk(settings.base, "+#") != nullptr) {
        report(ReportKind::failure, "Invalid MQTT_TOPIC: %s\n", value);
        return 1;
    }
    return 0;
}

// The discovery prefix: a wildcard or a '$' in it, or an empty one, would
// leave every document unpublished.
int read_discovery()
{
    char value[VALUE_SIZE] = "";
    if (find_config_param("MQTT_DISCOVERY=", value, VALUE_SIZE - 1, 1) != 1)
        return 0;
    if (value[0] == '\0' || std::strpbrk(value, "+#$") != nullptr) {
        report(ReportKind::failure, "Invalid MQTT_DISCOVERY: %s\n", value);
        return 1;
    }
    std::memcpy(settings.discovery, value, sizeof value);
    return 0;
}

// The first line of /etc/machine-id, or else the host name.
void read_machine(char (&machine)[VALUE_SIZE], const char *host)
{
    machine[0] = '\0';
    int fd = open(MACHINE_ID_FILE, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd != -1) {
        ssize_t got;
        do
            got = read(fd, machine, sizeof machine - 1);
        while (got == -1 && errno == EINTR);
        machine[got > 0 ? got : 0] = '\0';
        machine[std::strcspn(machine, "\n")] = '\0';
        (void)close(fd);
    }
    if (machine[0] == '\0')
        std::snprintf(machine, sizeof machine, "%s", host);
}

// Ends the line that starts at text, at its line end or at the end of the
// text; the start of the next line, or the end of the text.
char *end_line(char *text)
{
    char *end = text + std::strcspn(text, "\n");
    const bool ended = *end != '\0';
    *end = '\0';
    if (end > text && end[-1] == '\r')
        end[-1] = '\0';
    return ended ? end + 1 : end;
}

// Copies a line of the login file; false when it does not fit.
bool take_login_line(char *destination, const char *line)
{
    if (std::strlen(line) >= VALUE_SIZE)
        return false;
    std::strcpy(destination, line);
    return true;
}

void report_login_file(const char *path, const char *reason)
{
    report(ReportKind::failure, "MQTT login file %s: %s\n", path, reason);
}

// The user name on the first line, the password on the second, read while
// the daemon may still be root: a file that others may read is refused, so
// that the password stays with root and the daemon's group, and a daemon
// started by root reads only root's own file, which no one else may write.
int read_login_file(const char *path)
{
    struct stat st;
    const char *reason = nullptr;
    int fd = open_regular(path, &st, &reason);
    if (fd == -1) {
        report_login_file(path, reason);
        return 1;
    }
    if (const char *distrust = untrusted_file(st)) {
        (void)close(fd);
        report_login_file(path, distrust);
        return 1;
    }
    if ((st.st_mode & S_IROTH) != 0) {
        (void)close(fd);
        report(ReportKind::failure, "MQTT login file %s can be read by others\n", path);
        return 1;
    }
    char text[LOGIN_FILE_MAX + 2] = "";   // one byte more than a login file, and the terminator
    size_t length = 0;
    while (reason == nullptr && length < sizeof text - 1) {
        ssize_t got = read(fd, text + length, sizeof text - 1 - length);
        if (got == -1 && errno == EINTR)
            continue;
        if (got == -1)
            reason = std::strerror(errno);
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    (void)close(fd);
    if (reason == nullptr && length > LOGIN_FILE_MAX)
        reason = "longer than a user name and a password";
    // A NUL would end a line before its line end (a file saved as UTF-16
    // has them).
    if (reason == nullptr && std::memchr(text, '\0', length) != nullptr)
        reason = "a NUL byte in it";
    if (reason == nullptr) {
        // The last line may lack its line end.
        char *user = text;
        char *password = end_line(user);
        char *rest = end_line(password);
        if (password[0] == '\0')
            password = nullptr;
        if (rest[std::strspn(rest, "\r\n")] != '\0')
            reason = "more than two lines";
        else if (user[0] == '\0')
            reason = "no user name on its first line";
        else if (!take_login_line(settings.user, user) ||
                 (password != nullptr && !take_login_line(settings.password, password)))
            reason = "a line longer than 254 characters";
    }
    explicit_bzero(text, sizeof text);
    if (reason != nullptr) {
        report_login_file(path, reason);
        return 1;
    }
    return 0;
}

// A topic below prefix.
void make_topic(char *topic, const char *prefix, const char *below)
{
    std::snprintf(topic, TOPIC_SIZE, "%s%s", prefix, below);
}

// text as a JSON string, quotes included; false when it does not fit.
bool json_string(const char *text, char *&out, const char *end)
{
    auto put = [&](const char *piece) {
        size_t length = std::strlen(piece);
        if (static_cast<size_t>(end - out) <= length)
            return false;
        std::memcpy(out, piece, length + 1);
        out += length;
        return true;
    };
    if (!put("\""))
        return false;
    for (const char *c = text; *c != '\0'; ++c) {
        char piece[8] = {*c, '\0'};
        unsigned char byte = static_cast<unsigned char>(*c);
        if (*c == '"' || *c == '\\')
            std::snprintf(piece, sizeof piece, "\\%c", *c);
        else if (byte < 0x20)
            std::snprintf(piece, sizeof piece, "\\u%04x", byte);
        if (!put(piece))
            return false;
    }
    return put("\"");
}

// Writes the document from a template in which each '@' stands for a JSON
// string of the next of the texts; -1 when it does not fit.
int fill_document(char *document, size_t size, const char *pattern, const std::vector<const char *> &texts)
{
    char *out = document;
    const char *end = document + size;
    size_t next = 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p == '@') {
            if (next == texts.size() || !json_string(texts[next++], out, end))
                return -1;
            continue;
        }
        if (end - out < 2)
            return -1;
        *out++ = *p;
        *out = '\0';
    }
    return 0;
}

// Each try to connect or its login refused is told once an outage, and
// again when the reason changes.
void cannot_connect(const char *reason)
{
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (std::strcmp(shared.reason, reason) == 0)
            return;
        std::snprintf(shared.reason, sizeof shared.reason, "%s", reason);
    }
    report(ReportKind::failure, "MQTT: can't connect to %s:%u: %s\n", settings.host, settings.port, reason);
}

int publish(const char *topic, const char *payload, bool retain, int *mid = nullptr)
{
    return library.publish(client, mid, topic, static_cast<int>(std::strlen(payload)), payload, QOS, retain);
}

// The discovery documents, retained; the caller holds sending.
void publish_documents()
{
    if (settings.discovery[0] == '\0')
        return;
    for (const Discovery &discovery : discoveries)
        if (discovery.wanted == nullptr || discovery.wanted())
            (void)publish(discovery.topic, discovery.document, true);
}

// The reader's health, retained, while connected.
void send_reader_health()
{
    std::lock_guard<std::mutex> send_lock(sending);
    bool lost;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.connected)
            return;
        lost = shared.reader_lost;
    }
    (void)publish(topics.reader, lost ? "lost" : "ok", true);
}

const char *topic_of(Kind kind)
{
    switch (kind) {
    case Kind::removed:
        return topics.removed;
    case Kind::held:
        return topics.held;
    case Kind::tag:
        break;
    }
    return topics.tag;
}

// Hands the queued messages to the library in order while connected; a
// message leaves the queue once the library has it.
void send_queue()
{
    std::lock_guard<std::mutex> send_lock(sending);
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (shared.connected && shared.count > 0) {
        Queued message = shared.queue[shared.first];
        lock.unlock();
        int result = publish(topic_of(message.kind), message.id, false);
        lock.lock();
        if (result != MOSQ_ERR_SUCCESS)
            break;
        // Unless the message was dropped meanwhile to make room.
        if (shared.count > 0 && shared.queue[shared.first].number == message.number) {
            shared.first = (shared.first + 1) % MQTT_QUEUE_LIMIT;
            --shared.count;
        }
    }
}

// Drops the queued messages older than MQTT_MAX_AGE_S=, the oldest first;
// how many.  Under shared.mutex.
unsigned drop_stale(uint64_t now_ns)
{
    const uint64_t max_age_ns = static_cast<uint64_t>(settings.max_age_s) * 1000000000u;
    unsigned dropped = 0;
    while (shared.count > 0 && now_ns - shared.queue[shared.first].at_ns > max_age_ns) {
        shared.first = (shared.first + 1) % MQTT_QUEUE_LIMIT;
        --shared.count;
        ++dropped;
    }
    return dropped;
}

void enqueue(Kind kind, const char *id)
{
    if (!enabled)
        return;
    const uint64_t now_ns = board().monotonic_ns();
    bool tell_drop = false;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.count == MQTT_QUEUE_LIMIT) {
            shared.first = (shared.first + 1) % MQTT_QUEUE_LIMIT;
            --shared.count;
            tell_drop = !shared.drop_told;
            shared.drop_told = true;
        }
        Queued &message = shared.queue[(shared.first + shared.count++) % MQTT_QUEUE_LIMIT];
        message.number = shared.next_number++;
        message.at_ns = now_ns;
        message.kind = kind;
        std::snprintf(message.id, sizeof message.id, "%s", id);
    }
    if (tell_drop)
        report(ReportKind::failure, "MQTT: broker away, oldest messages dropped\n");
    send_queue();
}

// A payload for the feedback pin.
void heard_feedback(const char *payload, size_t length)
{
    feedback_payload(payload, length);
}

// Home Assistant has started again: it may have lost the documents.
void heard_home_assistant(const char *payload, size_t length)
{
    if (length != std::strlen("online") || std::memcmp(payload, "online", length) != 0)
        return;
    std::lock_guard<std::mutex> send_lock(sending);
    publish_documents();
}

void add_subscription(const char *prefix, const char *below, void (*heard)(const char *, size_t))
{
    if (subscription_count == SUBSCRIPTIONS_MAX)
        return;   // cannot happen: the table has room for every subscription
    Subscription &subscription = subscriptions[subscription_count++];
    make_topic(subscription.topic, prefix, below);
    subscription.heard = heard;
}

// No other reader is online on the base: the client takes it.  Before
// anything else its owner, so that a reader that sees the status online sees
// whose it is; stale messages go before the queue is sent.
void take_base()
{
    held_base = true;
    held_since = std::chrono::steady_clock::now();
    check.told = false;
    unsigned dropped;
    {
        // "online" goes out before a stop can send "offline", or not at
        // all: once the stop has begun, it alone speaks.
        std::lock_guard<std::mutex> send_lock(sending);
        bool stopping;
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.connected = true;
            shared.connecting = false;
            shared.reason[0] = '\0';
            dropped = drop_stale(board().monotonic_ns());
            stopping = shared.stopping;
            shared.changed.notify_all();
        }
        if (stopping)
            return;
        report(ReportKind::notice, "MQTT: connected to %s:%u\n", settings.host, settings.port);
        if (dropped > 0)
            report(ReportKind::failure, "MQTT: %u messages older than %u s dropped\n", dropped, settings.max_age_s);
        (void)publish(topics.owner, settings.client_id, true);
        (void)publish(topics.status, "online", true);
        publish_documents();
        // At every connect: a clean session forgets the subscriptions.
        for (size_t i = 0; i < subscription_count; ++i)
            if (const int result = library.subscribe(client, nullptr, subscriptions[i].topic, QOS);
                result != MOSQ_ERR_SUCCESS)
                report(ReportKind::failure, "MQTT: can't subscribe to %s: %s\n", subscriptions[i].topic,
                       library.strerror(result));
    }
    send_reader_health();
    send_queue();
}

// The broker has sent what it retained on BASE/status and BASE/owner.
void decide()
{
    check.checking = false;
    check.decided = true;
    const bool other = std::strcmp(check.status, "online") == 0 && check.owner[0] != '\0' &&
                       std::strcmp(check.owner, settings.client_id) != 0;
    if (!other) {
        take_base();
        return;
    }
    check.another = true;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.connecting = false;
        shared.changed.notify_all();
    }
    if (!check.told)
        report(ReportKind::failure, "MQTT: another reader is online on %s; give each reader its own MQTT_TOPIC=\n",
               settings.base);
    check.told = true;
    // A clean end: the broker drops the will.
    (void)library.disconnect(client);
}

// The library's callbacks, in the network thread.
void on_connect(mosquitto *, void *, int result)
{
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.answered = true;
    }
    if (result != 0) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.connecting = false;
            shared.changed.notify_all();
        }
        cannot_connect(library.connack_string(result));
        return;
    }
    // Before anything is published: whose the base is.  The answer to the
    // last UNSUBSCRIBE comes after every retained message of the two
    // subscriptions, which the broker sends as it takes each.
    check.checking = true;
    check.status[0] = '\0';
    check.owner[0] = '\0';
    if (library.subscribe(client, nullptr, topics.status, CHECK_QOS) != MOSQ_ERR_SUCCESS ||
        library.subscribe(client, nullptr, topics.owner, CHECK_QOS) != MOSQ_ERR_SUCCESS ||
        library.unsubscribe(client, nullptr, topics.status) != MOSQ_ERR_SUCCESS ||
        library.unsubscribe(client, &check.last_mid, topics.owner) != MOSQ_ERR_SUCCESS)
        (void)library.disconnect(client);
}

void on_unsubscribe(mosquitto *, void *, int mid)
{
    if (check.checking && mid == check.last_mid)
        decide();
}

// Copies a message's payload as text.
void keep_payload(char (&text)[VALUE_SIZE], const mosquitto_message *message)
{
    const size_t length = std::min(static_cast<size_t>(std::max(message->payloadlen, 0)), sizeof text - 1);
    if (length > 0)
        std::memcpy(text, message->payload, length);
    text[length] = '\0';
}

void on_message(mosquitto *, void *, const mosquitto_message *message)
{
    if (check.checking) {
        if (std::strcmp(message->topic, topics.status) == 0)
            keep_payload(check.status, message);
        else if (std::strcmp(message->topic, topics.owner) == 0)
            keep_payload(check.owner, message);
        return;
    }
    for (size_t i = 0; i < subscription_count; ++i)
        if (std::strcmp(message->topic, subscriptions[i].topic) == 0)
            subscriptions[i].heard(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(std::max(message->payloadlen, 0)));
}

void on_disconnect(mosquitto *, void *, int)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.connected)
        shared.drop_told = false;   // a new outage
    shared.connected = false;
}

void on_publish(mosquitto *, void *, int mid)
{
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (shared.stopping) {
        shared.taken.push_back(mid);
        shared.changed.notify_all();
    }
}

// From any thread that calls the library.
void on_log(mosquitto *, void *, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR)
        return;
    std::lock_guard<std::mutex> lock(log_mutex);
    if (logged_error[0] == '\0')
        std::snprintf(logged_error, sizeof logged_error, "%s", text);
}

// Why the library's connect failed: for TLS, what OpenSSL said.
const char *connect_failure(int result, int error, char (&reason)[REASON_SIZE])
{
    if (result == MOSQ_ERR_ERRNO)
        return std::strerror(error);
    if (result == MOSQ_ERR_EAI)
        return gai_strerror(error);
    std::lock_guard<std::mutex> lock(log_mutex);
    if (result != MOSQ_ERR_TLS || logged_error[0] == '\0')
        return library.strerror(result);
    std::snprintf(reason, sizeof reason, "%s %s", library.strerror(result), logged_error);
    return reason;
}

// One connection, from the library's connect until it ends.
void run_connection()
{
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.answered = false;
    }
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        logged_error[0] = '\0';
    }
    check.checking = false;
    check.decided = false;
    check.another = false;
    held_base = false;
    const auto tried = std::chrono::steady_clock::now();
    const int loop_ms = static_cast<int>(std::min(LOOP_TIMEOUT_MS, wait_unit_ms));
    int result = library.connect(client, settings.host, static_cast<int>(settings.port), KEEPALIVE_S);
    int error = errno;
    if (result == MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.connecting = true;
    }
    char reason[REASON_SIZE] = "";
    while (result == MOSQ_ERR_SUCCESS) {
        if (!check.decided && std::chrono::steady_clock::now() - tried >= wait_units(ANSWER_WAIT_S)) {
            std::snprintf(reason, sizeof reason, "no answer within %u s", ANSWER_WAIT_S);
            (void)library.disconnect(client);
            break;
        }
        result = library.loop(client, loop_ms, 1);
        error = errno;
    }
    bool answered;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.connecting = false;
        shared.changed.notify_all();
        answered = shared.answered;
    }
    // The library's connect may leave TLS's handshake to its loop: a
    // connection that ends before the broker's answer failed too.
    if (reason[0] != '\0')
        cannot_connect(reason);
    else if (!answered)
        cannot_connect(connect_failure(result, error, reason));
}

void *run_network(void *)
{
    unsigned wait_s = FIRST_WAIT_S;
    for (;;) {
        run_connection();
        if (held_base && std::chrono::steady_clock::now() - held_since >= wait_units(STAYED_UP_S))
            wait_s = FIRST_WAIT_S;
        // Another reader's base is tried again every minute.
        const unsigned this_wait_s = check.another ? LONGEST_WAIT_S : wait_s;
        if (wait_observer != nullptr)
            wait_observer(this_wait_s);
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.connected = false;
        if (shared.changed.wait_for(lock, wait_units(this_wait_s), [] { return shared.stopping; }))
            break;
        if (!check.another)
            wait_s = std::min(2 * wait_s, LONGEST_WAIT_S);
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.finished = true;
    shared.changed.notify_all();
    return nullptr;
}

// Takes the function of that name from the library; false when it lacks it.
template <typename Function> bool take(void *handle, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

// Loads the library and takes its functions.  It stays loaded: the network
// thread runs in it until the daemon ends.
int load_library()
{
    void *handle = dlopen(library_file, RTLD_NOW | RTLD_LOCAL);
    const bool taken = handle != nullptr &&
                       take(handle, "mosquitto_lib_init", library.lib_init) &&
                       take(handle, "mosquitto_new", library.new_client) &&
                       take(handle, "mosquitto_threaded_set", library.threaded_set) &&
                       take(handle, "mosquitto_connect_callback_set", library.connect_callback_set) &&
                       take(handle, "mosquitto_disconnect_callback_set", library.disconnect_callback_set) &&
                       take(handle, "mosquitto_publish_callback_set", library.publish_callback_set) &&
                       take(handle, "mosquitto_message_callback_set", library.message_callback_set) &&
                       take(handle, "mosquitto_unsubscribe_callback_set", library.unsubscribe_callback_set) &&
                       take(handle, "mosquitto_log_callback_set", library.log_callback_set) &&
                       take(handle, "mosquitto_will_set", library.will_set) &&
                       take(handle, "mosquitto_username_pw_set", library.username_pw_set) &&
                       take(handle, "mosquitto_tls_set", library.tls_set) &&
                       take(handle, "mosquitto_connect", library.connect) &&
                       take(handle, "mosquitto_loop", library.loop) &&
                       take(handle, "mosquitto_publish", library.publish) &&
                       take(handle, "mosquitto_subscribe", library.subscribe) &&
                       take(handle, "mosquitto_unsubscribe", library.unsubscribe) &&
                       take(handle, "mosquitto_disconnect", library.disconnect) &&
                       take(handle, "mosquitto_strerror", library.strerror) &&
                       take(handle, "mosquitto_connack_string", library.connack_string);
    if (!taken) {
        report(ReportKind::failure, "MQTT: can't load %s: %s\n", library_file, dlerror());
        return 1;
    }
    return 0;
}

// The client with its will and login.  The descriptors the library opens
// (its socket, a socket pair that wakes its loop) lack close-on-exec; the
// command runner closes every descriptor in a command's child all the same.
int create_client()
{
    int result = library.lib_init();
    if (result == MOSQ_ERR_SUCCESS) {
        client = library.new_client(settings.client_id, true, nullptr);
        if (client == nullptr)
            result = MOSQ_ERR_ERRNO;
    }
    if (result != MOSQ_ERR_SUCCESS) {
        report(ReportKind::failure, "MQTT: can't make a client: %s\n", library.strerror(result));
        return 1;
    }
    (void)library.threaded_set(client, true);
    library.connect_callback_set(client, on_connect);
    library.disconnect_callback_set(client, on_disconnect);
    library.publish_callback_set(client, on_publish);
    library.message_callback_set(client, on_message);
    library.unsubscribe_callback_set(client, on_unsubscribe);
    library.log_callback_set(client, on_log);
    result = library.will_set(client, topics.status, static_cast<int>(std::strlen("offline")), "offline", QOS, true);
    if (result == MOSQ_ERR_SUCCESS && settings.user[0] != '\0')
        result = library.username_pw_set(client, settings.user,
                                           settings.password[0] != '\0' ? settings.password : nullptr);
    // The library has its own copy.
    explicit_bzero(settings.password, sizeof settings.password);
    if (result != MOSQ_ERR_SUCCESS) {
        report(ReportKind::failure, "MQTT: can't set up the client: %s\n", library.strerror(result));
        return 1;
    }
    return 0;
}

// TLS with the broker's name checked against its certificate.  The library
// reads the CA file at each connect, as the daemon's user: it must be
// readable now.
int set_up_tls()
{
    if (settings.cafile[0] == '\0')
        return 0;
    int fd = open(settings.cafile, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) {
        report(ReportKind::failure, "MQTT CA file %s: %s\n", settings.cafile, std::strerror(errno));
        return 1;
    }
    (void)close(fd);
    int result = library.tls_set(client, settings.cafile, nullptr, nullptr, nullptr, nullptr);
    if (result != MOSQ_ERR_SUCCESS) {
        report(ReportKind::failure, "MQTT CA file %s: %s\n", settings.cafile, library.strerror(result));
        return 1;
    }
    return 0;
}

// The documents, once the reader's model is known; false when one does not
// fit (which cannot happen: they have room for the longest BASE).
bool make_documents()
{
    for (Discovery &discovery : discoveries) {
        std::snprintf(discovery.topic, sizeof discovery.topic, "%s/%s/%s%s/config", settings.discovery,
                      discovery.component, settings.node, discovery.object);
        if (mqtt_discovery_document(discovery.which, settings.base, settings.model, mqtt_sw_version(),
                                    discovery.document, sizeof discovery.document) != 0)
            return false;
    }
    return true;
}

// 48 bits of a 64-bit FNV-1a over the texts, each with its terminator, so
// that no two lists read as one: enough to keep readers' names apart.
template <size_t N> uint64_t short_hash(const char *const (&texts)[N])
{
    uint64_t hash = 14695981039346656037u;
    for (const char *text : texts) {
        const char *c = text;
        do {
            hash ^= static_cast<unsigned char>(*c);
            hash *= 1099511628211u;
        } while (*c++ != '\0');
    }
    return hash >> 16;
}

} // namespace

void mqtt_make_client_id(const char *machine, const char *config_path, const char *base, char *id, size_t size)
{
    const char *texts[] = {machine, config_path, base};
    std::snprintf(id, size, "tagwatch-%012llx", static_cast<unsigned long long>(short_hash(texts)));
}

const char *mqtt_sw_version()
{
    return TAGWATCH_VERSION;
}

const char *mqtt_client_id()
{
    return settings.client_id;
}

void mqtt_node(const char *base, char *node, size_t size)
{
    // Every character but a letter, a digit or '-' becomes '_', as NODE has
    // always been made, so that a reader keeps its device in Home Assistant.
    // That form tells bases apart only where '_' can stand for nothing but a
    // '/' between two levels; any other base gets "__" and a hash of itself,
    // which such a form never holds.
    bool plain = true;
    size_t out = 0;
    for (const char *c = base; *c != '\0'; ++c) {
        const bool kept = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
        if (!kept && (*c != '/' || c[1] == '/'))
            plain = false;
        if (out + 1 < size)
            node[out++] = kept ? *c : '_';
    }
    if (size > 0)
        node[out] = '\0';
    if (!plain) {
        const char *texts[] = {base};
        std::snprintf(node + out, size - out, "__%012llx", static_cast<unsigned long long>(short_hash(texts)));
    }
}

int mqtt_discovery_document(MqttDocument which, const char *base, const char *model, const char *version,
                            char *document, size_t size)
{
    char node[NODE_SIZE];
    mqtt_node(base, node, sizeof node);
    // Every document ends with the device and the origin.
    constexpr const char *DEVICE = "\"device\": {\"identifiers\": [@], \"name\": @, \"model\": @, \"sw_version\": @}, "
                                   "\"origin\": {\"name\": \"tagwatch\", \"sw_version\": @}}";
    char first[TOPIC_SIZE];
    char second[TOPIC_SIZE];
    char third[TOPIC_SIZE];
    char pattern[1024];
    std::vector<const char *> texts;
    switch (which) {
    case MqttDocument::tag:
        make_topic(first, base, "/tag");
        std::snprintf(pattern, sizeof pattern, "{\"topic\": @, %s", DEVICE);
        texts = {first};
        break;
    case MqttDocument::reader:
        make_topic(first, node, "_reader");
        make_topic(second, base, "/reader");
        make_topic(third, base, "/status");
        std::snprintf(pattern, sizeof pattern,
                      "{\"name\": \"Reader\", \"unique_id\": @, \"state_topic\": @, \"payload_on\": \"lost\", "
                      "\"payload_off\": \"ok\", \"device_class\": \"problem\", \"availability_topic\": @, "
                      "\"payload_available\": \"online\", \"payload_not_available\": \"offline\", %s",
                      DEVICE);
        texts = {first, second, third};
        break;
    case MqttDocument::accept:
    case MqttDocument::refuse: {
        const char *payload = which == MqttDocument::accept ? "accept" : "refuse";
        make_topic(first, node, which == MqttDocument::accept ? "_accept" : "_refuse");
        make_topic(second, base, "/feedback");
        make_topic(third, base, "/status");
        std::snprintf(pattern, sizeof pattern,
                      "{\"name\": @, \"unique_id\": @, \"command_topic\": @, \"payload_press\": @, "
                      "\"availability_topic\": @, \"payload_available\": \"online\", "
                      "\"payload_not_available\": \"offline\", %s",
                      DEVICE);
        texts = {which == MqttDocument::accept ? "Accept" : "Refuse", first, second, payload, third};
        break;
    }
    case MqttDocument::removed:
    case MqttDocument::held: {
        const char *type = which == MqttDocument::removed ? "removed" : "held";
        make_topic(first, base, which == MqttDocument::removed ? "/removed" : "/held");
        std::snprintf(pattern, sizeof pattern,
                      "{\"automation_type\": \"trigger\", \"topic\": @, \"type\": @, \"subtype\": \"tag\", %s", DEVICE);
        texts = {first, type};
        break;
    }
    }
    texts.insert(texts.end(), {node, base, model, version, version});
    return fill_document(document, size, pattern, texts);
}

int mqtt_read_settings()
{
    enabled = false;
    settings = Settings{};
    subscription_count = 0;
    std::snprintf(settings.model, sizeof settings.model, "MFRC522");
    if (!find_config_text("MQTT_HOST=", settings.host))
        return 0;
    (void)find_config_text("MQTT_CAFILE=", settings.cafile);
    char host[VALUE_SIZE];
    if (read_port() != 0 || read_host_name(host) != 0 || read_base(host) != 0 || read_max_age() != 0)
        return 1;
    char login_file[VALUE_SIZE];
    if (find_config_text("MQTT_LOGIN_FILE=", login_file) && read_login_file(login_file) != 0)
        return 1;
    if (read_discovery() != 0)
        return 1;
    char machine[VALUE_SIZE];
    read_machine(machine, host);
    mqtt_make_client_id(machine, opened_config_path(), settings.base, settings.client_id, sizeof settings.client_id);
    explicit_bzero(machine, sizeof machine);
    mqtt_node(settings.base, settings.node, sizeof settings.node);
    make_topic(topics.tag, settings.base, "/tag");
    make_topic(topics.removed, settings.base, "/removed");
    make_topic(topics.held, settings.base, "/held");
    make_topic(topics.status, settings.base, "/status");
    make_topic(topics.owner, settings.base, "/owner");
    make_topic(topics.reader, settings.base, "/reader");
    if (settings.discovery[0] != '\0')
        add_subscription(settings.discovery, "/status", heard_home_assistant);
    if (feedback_from_mqtt())
        add_subscription(settings.base, "/feedback", heard_feedback);
    enabled = true;
    return 0;
}

void mqtt_reader_model(const char *model)
{
    std::snprintf(settings.model, sizeof settings.model, "%s", model);
}

void mqtt_keep_offline()
{
    offline = true;
}

int mqtt_start()
{
    if (offline)
        enabled = false;
    if (!enabled)
        return 0;
    if (!make_documents())
        return 1;   // cannot happen (see make_documents)
    if (load_library() != 0 || create_client() != 0 || set_up_tls() != 0)
        return 1;
    // The network thread takes no signal: they all reach the daemon's own
    // thread, and a write to a broker that went away gives EPIPE there
    // instead of SIGPIPE.
    sigset_t all, before;
    int error = sigfillset(&all) == 0 ? pthread_sigmask(SIG_SETMASK, &all, &before) : errno;
    if (error == 0) {
        pthread_t network;
        error = pthread_create(&network, nullptr, run_network, nullptr);
        if (error == 0)
            (void)pthread_detach(network);
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (error != 0) {
        report(ReportKind::failure, "MQTT: can't start the network thread: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}

void mqtt_library_file(const char *file)
{
    library_file = file;
}

void mqtt_when_stop_begun(void (*hook)())
{
    stop_begun = hook;
}

void mqtt_wait_unit_ms(unsigned ms)
{
    wait_unit_ms = ms;
}

void mqtt_wait_observer(void (*observer)(unsigned seconds))
{
    wait_observer = observer;
}

bool mqtt_enabled()
{
    return enabled;
}

namespace {

// The reader's health on BASE/reader: lost ("lost") or answering ("ok").
void publish_reader_health(bool lost)
{
    if (!enabled)
        return;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        shared.reader_lost = lost;
    }
    send_reader_health();
}

} // namespace

void mqtt_hear(const Event &event)
{
    switch (event.kind) {
    // A handled tag (BASE/tag), a handled tag that has left (BASE/removed)
    // and one that still lies on the reader (BASE/held), by its id.
    case EventKind::tag_found:
        enqueue(Kind::tag, event.tag->id);
        break;
    case EventKind::tag_gone:
        enqueue(Kind::removed, event.tag->id);
        break;
    case EventKind::tag_held:
        enqueue(Kind::held, event.tag->id);
        break;
    case EventKind::reader_lost:
    case EventKind::reader_back:
        publish_reader_health(event.kind == EventKind::reader_lost);
        break;
    case EventKind::stopping:
        mqtt_stop();
        break;
    default:
        break;
    }
}

void mqtt_stop()
{
    if (!enabled)
        return;
    enabled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MQTT_STOP_MS);
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.stopping = true;
    shared.changed.notify_all();
    if (stop_begun != nullptr) {
        lock.unlock();
        stop_begun();
        lock.lock();
    }
    // A connection on its way is waited for: once up, it hears "offline"
    // too, and is closed.
    shared.changed.wait_until(lock, deadline, [] { return !shared.connecting; });
    if (shared.connected) {
        lock.unlock();
        int mid = 0;
        int result;
        {
            std::lock_guard<std::mutex> send_lock(sending);
            result = publish(topics.status, "offline", true, &mid);
        }
        lock.lock();
        if (result == MOSQ_ERR_SUCCESS)
            shared.changed.wait_until(lock, deadline, [mid] {
                return !shared.connected ||
                       std::find(shared.taken.begin(), shared.taken.end(), mid) != shared.taken.end();
            });
    }
    // Also a connection that did not take the base, which published
    // nothing.
    if (shared.answered && !shared.finished) {
        lock.unlock();
        (void)library.disconnect(client);
        lock.lock();
    }
    // A network thread that hangs in a name lookup or a connect is left
    // behind: the daemon is ending.
    shared.changed.wait_until(lock, deadline, [] { return shared.finished; });
}
