// The MQTT client.  Two threads meet here: the daemon's, which hands over
// tags, removals and the reader's health and never waits on the network,
// and the network thread, which connects (the library's blocking connect,
// name lookup included), runs the library's loop while connected, and waits
// before the next try.  Publishing goes through the library's thread-safe
// mosquitto_publish, which only queues the packet for the network thread.
// The library is loaded at the client's start, not linked: a daemon without
// MQTT_HOST= does not carry it, nor the TLS libraries it loads in turn.

#include "mqtt.h"

#include "config.h"
#include "feedback.h"
#include "mqtt_testing.h"
#include "report.h"
#include "tag.h"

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
// A setting's value as the configuration holds it (a line has at most 253
// characters), with its terminator.
constexpr size_t VALUE_SIZE = 255;
constexpr unsigned long long PORT_MAX = 65535;
constexpr unsigned PORT_PLAIN = 1883;
constexpr unsigned PORT_TLS = 8883;
constexpr int KEEPALIVE_S = 60;
// At least once: a tag or a state that reaches the broker is not lost.
constexpr int QOS = 1;
// Waits between tries to connect: doubled after each, up to a minute.
constexpr unsigned FIRST_WAIT_S = 1;
constexpr unsigned LONGEST_WAIT_S = 60;
// The library's loop returns this often while nothing happens.
constexpr int LOOP_TIMEOUT_MS = 1000;
// A login file is two short lines; anything longer is not one.
constexpr size_t LOGIN_FILE_MAX = 2 * VALUE_SIZE;
// Topics: BASE or the discovery prefix, with the longest suffix.
constexpr size_t TOPIC_SIZE = 2 * VALUE_SIZE + sizeof "/binary_sensor//config";
// A discovery document, with BASE four times, each escaped at worst to six
// characters a byte.
constexpr size_t DOCUMENT_SIZE = 8192;

struct Settings {
    char host[VALUE_SIZE];
    unsigned port;
    char base[VALUE_SIZE];
    char node[VALUE_SIZE];
    char discovery[VALUE_SIZE];
    char cafile[VALUE_SIZE];
    // From the login file; an empty user: no login.
    char user[VALUE_SIZE];
    char password[VALUE_SIZE];
};

struct Topics {
    char tag[TOPIC_SIZE];
    char removed[TOPIC_SIZE];
    char status[TOPIC_SIZE];
    char reader[TOPIC_SIZE];
    char tag_discovery[TOPIC_SIZE];
    char reader_discovery[TOPIC_SIZE];
    // The feedback pin's, with MQTT's FEEDBACK=.
    char held[TOPIC_SIZE];
    char feedback[TOPIC_SIZE];
    char accept_discovery[TOPIC_SIZE];
    char refuse_discovery[TOPIC_SIZE];
};

struct Queued {
    uint64_t number;   // tells a message from one that took its place
    const char *topic; // one of topics'
    char serial_hex[sizeof Tag::serial_hex];
};

// What both threads see, under mutex.
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Queued queue[MQTT_QUEUE_LIMIT];
    size_t first = 0;
    size_t count = 0;
    uint64_t next_number = 0;
    bool connected = false;
    // CONNECT is sent and the broker's answer awaited.
    bool connecting = false;
    // This outage's drop line is told; the last reason told for it.
    bool drop_told = false;
    char reason[VALUE_SIZE] = "";
    unsigned wait_s = FIRST_WAIT_S;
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
    decltype(&mosquitto_subscribe) subscribe;
    decltype(&mosquitto_will_set) will_set;
    decltype(&mosquitto_username_pw_set) username_pw_set;
    decltype(&mosquitto_tls_set) tls_set;
    decltype(&mosquitto_connect) connect;
    decltype(&mosquitto_loop) loop;
    decltype(&mosquitto_publish) publish;
    decltype(&mosquitto_disconnect) disconnect;
    decltype(&mosquitto_strerror) strerror;
    decltype(&mosquitto_connack_string) connack_string;
};

const char *library_file = LIBRARY_FILE;
Library library;
bool enabled;
bool offline;
Settings settings;
Topics topics;
char tag_document[DOCUMENT_SIZE];
char reader_document[DOCUMENT_SIZE];
char accept_document[DOCUMENT_SIZE];
char refuse_document[DOCUMENT_SIZE];
mosquitto *client;
Shared shared;
// One publisher at a time, so that messages reach the library in order and
// a retained state is never overtaken by an older one.
std::mutex sending;
// The broker answered this try's CONNECT; the network thread's alone.
bool answered;
// Called once the stop has begun (tests).
void (*stop_begun)() = nullptr;

int read_port()
{
    char value[VALUE_SIZE];
    settings.port = settings.cafile[0] != '\0' ? PORT_TLS : PORT_PLAIN;
    if (!find_config_text("MQTT_PORT=", value))
        return 0;
    unsigned long long port;
    if (!parse_whole_number(value, &port) || port < 1 || port > PORT_MAX) {
        report(ReportKind::failure, "Invalid MQTT_PORT: %s\n", value);
        return 1;
    }
    settings.port = static_cast<unsigned>(port);
    return 0;
}

// BASE: MQTT_TOPIC= without its trailing '/', or tagwatch/ and the host name.
// A wildcard cannot be published to.
int read_base()
{
    char value[VALUE_SIZE] = "";
    bool given = find_config_param("MQTT_TOPIC=", value, VALUE_SIZE - 1, 1) == 1;
    if (!given) {
        char host[VALUE_SIZE] = "";
        if (gethostname(host, sizeof host - 1) == -1) {
            report(ReportKind::failure, "Can't get the host name: %s\n", std::strerror(errno));
            return 1;
        }
        std::snprintf(settings.base, sizeof settings.base, "tagwatch/%.*s", static_cast<int>(VALUE_SIZE - 10),
                      host);
        return 0;
    }
    std::memcpy(settings.base, value, sizeof value);
    size_t length = std::strlen(settings.base);
    while (length > 0 && settings.base[length - 1] == '/')
        settings.base[--length] = '\0';
    if (length == 0 || std::strpbrk(settings.base, "+#") != nullptr) {
        report(ReportKind::failure, "Invalid MQTT_TOPIC: %s\n", value);
        return 1;
    }
    return 0;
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

// Hands the queued messages to the library in order while connected; a
// message leaves the queue once the library has it.
void send_queue()
{
    std::lock_guard<std::mutex> send_lock(sending);
    std::unique_lock<std::mutex> lock(shared.mutex);
    while (shared.connected && shared.count > 0) {
        Queued message = shared.queue[shared.first];
        lock.unlock();
        int result = publish(message.topic, message.serial_hex, false);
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

void enqueue(const char *topic, const char *serial_hex)
{
    if (!enabled)
        return;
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
        message.topic = topic;
        std::snprintf(message.serial_hex, sizeof message.serial_hex, "%s", serial_hex);
    }
    if (tell_drop)
        report(ReportKind::failure, "MQTT: broker away, oldest messages dropped\n");
    send_queue();
}

// BASE/feedback and its buttons, at every connect: a clean session forgets
// the subscription.
void subscribe_feedback()
{
    if (!feedback_from_mqtt())
        return;
    if (settings.discovery[0] != '\0') {
        (void)publish(topics.accept_discovery, accept_document, true);
        (void)publish(topics.refuse_discovery, refuse_document, true);
    }
    const int result = library.subscribe(client, nullptr, topics.feedback, QOS);
    if (result != MOSQ_ERR_SUCCESS)
        report(ReportKind::failure, "MQTT: can't subscribe to %s: %s\n", topics.feedback, library.strerror(result));
}

// The library's callbacks, in the network thread.
void on_connect(mosquitto *, void *, int result)
{
    answered = true;
    if (result != 0) {
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.connecting = false;
            shared.changed.notify_all();
        }
        cannot_connect(library.connack_string(result));
        return;
    }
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
            shared.wait_s = FIRST_WAIT_S;
            stopping = shared.stopping;
            shared.changed.notify_all();
        }
        if (stopping)
            return;
        report(ReportKind::notice, "MQTT: connected to %s:%u\n", settings.host, settings.port);
        (void)publish(topics.status, "online", true);
        if (settings.discovery[0] != '\0') {
            (void)publish(topics.tag_discovery, tag_document, true);
            (void)publish(topics.reader_discovery, reader_document, true);
        }
        subscribe_feedback();
    }
    send_reader_health();
    send_queue();
}

void on_message(mosquitto *, void *, const mosquitto_message *message)
{
    if (std::strcmp(message->topic, topics.feedback) == 0)
        feedback_payload(message->payload, static_cast<size_t>(message->payloadlen));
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

// Why the library's connect failed.
const char *connect_failure(int result, int error)
{
    if (result == MOSQ_ERR_ERRNO)
        return std::strerror(error);
    if (result == MOSQ_ERR_EAI)
        return gai_strerror(error);
    return library.strerror(result);
}

void *run_network(void *)
{
    for (;;) {
        answered = false;
        int result = library.connect(client, settings.host, static_cast<int>(settings.port), KEEPALIVE_S);
        int error = errno;
        if (result == MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.connecting = true;
        }
        while (result == MOSQ_ERR_SUCCESS) {
            result = library.loop(client, LOOP_TIMEOUT_MS, 1);
            error = errno;
        }
        {
            std::lock_guard<std::mutex> lock(shared.mutex);
            shared.connecting = false;
            shared.changed.notify_all();
        }
        // The library's connect may leave TLS's handshake to its loop: a
        // connection that ends before the broker's answer failed too.
        if (!answered)
            cannot_connect(connect_failure(result, error));
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.connected = false;
        if (shared.changed.wait_for(lock, std::chrono::seconds(shared.wait_s), [] { return shared.stopping; }))
            break;
        shared.wait_s = std::min(2 * shared.wait_s, LONGEST_WAIT_S);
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
                       take(handle, "mosquitto_subscribe", library.subscribe) &&
                       take(handle, "mosquitto_will_set", library.will_set) &&
                       take(handle, "mosquitto_username_pw_set", library.username_pw_set) &&
                       take(handle, "mosquitto_tls_set", library.tls_set) &&
                       take(handle, "mosquitto_connect", library.connect) &&
                       take(handle, "mosquitto_loop", library.loop) &&
                       take(handle, "mosquitto_publish", library.publish) &&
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
    char client_id[VALUE_SIZE + sizeof "tagwatch-"];
    std::snprintf(client_id, sizeof client_id, "tagwatch-%s", settings.node);
    if (result == MOSQ_ERR_SUCCESS) {
        client = library.new_client(client_id, true, nullptr);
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

} // namespace

void mqtt_node(const char *base, char *node, size_t size)
{
    size_t i = 0;
    for (; base[i] != '\0' && i + 1 < size; ++i) {
        char c = base[i];
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        node[i] = kept ? c : '_';
    }
    if (size > 0)
        node[i] = '\0';
}

int mqtt_tag_discovery(const char *base, char *document, size_t size)
{
    char node[VALUE_SIZE];
    mqtt_node(base, node, sizeof node);
    char tag_topic[TOPIC_SIZE];
    make_topic(tag_topic, base, "/tag");
    return fill_document(document, size, "{\"topic\": @, \"device\": {\"identifiers\": [@], \"name\": @}}",
                         {tag_topic, node, base});
}

int mqtt_reader_discovery(const char *base, char *document, size_t size)
{
    char node[VALUE_SIZE];
    mqtt_node(base, node, sizeof node);
    char unique_id[TOPIC_SIZE];
    char state_topic[TOPIC_SIZE];
    char availability_topic[TOPIC_SIZE];
    make_topic(unique_id, node, "_reader");
    make_topic(state_topic, base, "/reader");
    make_topic(availability_topic, base, "/status");
    return fill_document(document, size,
                         "{\"name\": \"Reader\", \"unique_id\": @, \"state_topic\": @, \"payload_on\": \"lost\", "
                         "\"payload_off\": \"ok\", \"device_class\": \"problem\", \"availability_topic\": @, "
                         "\"payload_available\": \"online\", \"payload_not_available\": \"offline\", "
                         "\"device\": {\"identifiers\": [@], \"name\": @}}",
                         {unique_id, state_topic, availability_topic, node, base});
}

int mqtt_button_discovery(const char *base, const char *name, const char *payload, char *document, size_t size)
{
    char node[VALUE_SIZE];
    mqtt_node(base, node, sizeof node);
    char unique_id[TOPIC_SIZE];
    char command_topic[TOPIC_SIZE];
    char availability_topic[TOPIC_SIZE];
    std::snprintf(unique_id, sizeof unique_id, "%s_%s", node, payload);
    make_topic(command_topic, base, "/feedback");
    make_topic(availability_topic, base, "/status");
    return fill_document(document, size,
                         "{\"name\": @, \"unique_id\": @, \"command_topic\": @, \"payload_press\": @, "
                         "\"availability_topic\": @, \"payload_available\": \"online\", "
                         "\"payload_not_available\": \"offline\", \"device\": {\"identifiers\": [@], \"name\": @}}",
                         {name, unique_id, command_topic, payload, availability_topic, node, base});
}

int mqtt_read_settings()
{
    enabled = false;
    settings = Settings{};
    if (!find_config_text("MQTT_HOST=", settings.host))
        return 0;
    (void)find_config_text("MQTT_CAFILE=", settings.cafile);
    if (read_port() != 0 || read_base() != 0)
        return 1;
    char login_file[VALUE_SIZE];
    if (find_config_text("MQTT_LOGIN_FILE=", login_file) && read_login_file(login_file) != 0)
        return 1;
    (void)find_config_text("MQTT_DISCOVERY=", settings.discovery);
    mqtt_node(settings.base, settings.node, sizeof settings.node);
    make_topic(topics.tag, settings.base, "/tag");
    make_topic(topics.removed, settings.base, "/removed");
    make_topic(topics.status, settings.base, "/status");
    make_topic(topics.reader, settings.base, "/reader");
    make_topic(topics.held, settings.base, "/held");
    make_topic(topics.feedback, settings.base, "/feedback");
    std::snprintf(topics.tag_discovery, TOPIC_SIZE, "%s/tag/%s/config", settings.discovery, settings.node);
    std::snprintf(topics.reader_discovery, TOPIC_SIZE, "%s/binary_sensor/%s/config", settings.discovery,
                  settings.node);
    std::snprintf(topics.accept_discovery, TOPIC_SIZE, "%s/button/%s/accept/config", settings.discovery,
                  settings.node);
    std::snprintf(topics.refuse_discovery, TOPIC_SIZE, "%s/button/%s/refuse/config", settings.discovery,
                  settings.node);
    if (mqtt_tag_discovery(settings.base, tag_document, sizeof tag_document) != 0 ||
        mqtt_reader_discovery(settings.base, reader_document, sizeof reader_document) != 0 ||
        mqtt_button_discovery(settings.base, "Accept", "accept", accept_document, sizeof accept_document) != 0 ||
        mqtt_button_discovery(settings.base, "Refuse", "refuse", refuse_document, sizeof refuse_document) != 0)
        return 1;   // cannot happen: the documents have room for the longest BASE
    enabled = true;
    return 0;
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

bool mqtt_enabled()
{
    return enabled;
}

namespace {

// A handled tag (BASE/tag) and a handled tag that has left (BASE/removed),
// by its serial number in lower-case hex.
void publish_tag(const char *serial_hex)
{
    enqueue(topics.tag, serial_hex);
}

void publish_removal(const char *serial_hex)
{
    enqueue(topics.removed, serial_hex);
}

// A tag held on the reader (BASE/held).
void publish_held(const char *serial_hex)
{
    enqueue(topics.held, serial_hex);
}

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
    case EventKind::tag_found:
        publish_tag(event.tag->serial_hex);
        break;
    case EventKind::tag_gone:
        publish_removal(event.tag->serial_hex);
        break;
    case EventKind::tag_held:
        publish_held(event.tag->serial_hex);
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
        lock.unlock();
        (void)library.disconnect(client);
        lock.lock();
    }
    // A network thread that hangs in a name lookup or a connect is left
    // behind: the daemon is ending.
    shared.changed.wait_until(lock, deadline, [] { return shared.finished; });
}
