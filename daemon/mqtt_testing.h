// Test hooks of the MQTT client, for its tests and the configuration
// fuzzer, and the pure parts it derives from its settings, which its tests
// check for any input.
#pragma once

#include <cstddef>

// A program that runs the start-up again and again on made-up configurations
// (the configuration fuzzer) keeps the client off the network: the settings
// are still read and checked, but no client is made and nothing connects.
void mqtt_keep_offline();

// The file mqtt_start loads the library from: libmosquitto.so.1, unless a
// test names another (one that is missing, or one without the library's
// functions).
void mqtt_library_file(const char *file);

// Called by mqtt_stop once the stop has begun, before it looks at the
// connection; nullptr: nothing.
void mqtt_when_stop_begun(void (*hook)());

// How long one second of the network thread's waits lasts (the waits
// between tries, the wait for the broker's answer); 1000 ms unless a test
// shortens it.  The minute a connection must stay up before the waits
// start again from one second is not shortened.  Before mqtt_start.
void mqtt_wait_unit_ms(unsigned ms);
// Called by the network thread with each wait before the next try, in
// seconds; nullptr: none.  Before mqtt_start.
void mqtt_wait_observer(void (*observer)(unsigned seconds));

// The client id mqtt_read_settings chose.
const char *mqtt_client_id();
// The client id for a machine's id (or its host name), a configuration
// file's path and BASE: "tagwatch-" and 12 hex digits of their hash.
void mqtt_make_client_id(const char *machine, const char *config_path, const char *base, char *id, size_t size);

// NODE: BASE with every byte outside [a-zA-Z0-9-] made '_'; unless those
// were only '/'s between levels, "__" and 12 hex digits of a hash of BASE
// follow, so that two bases never share one.
void mqtt_node(const char *base, char *node, size_t size);

// Home Assistant's discovery documents, as JSON, for BASE, the reader's
// model and the package's version: the tag scanner, the reader's problem
// sensor, the two device triggers, and the feedback pin's two buttons
// (pressed on BASE/feedback).
enum class MqttDocument { tag, reader, removed, held, accept, refuse };
// The package's version, as the documents carry it.
const char *mqtt_sw_version();
// 0 when written whole into document, otherwise -1.
int mqtt_discovery_document(MqttDocument which, const char *base, const char *model, const char *version,
                            char *document, size_t size);
