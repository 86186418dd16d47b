// Test hooks of the MQTT client, for its tests and the configuration fuzzer.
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

// What the module derives from BASE: NODE (BASE with every character outside
// [a-zA-Z0-9_-] made '_') and the discovery documents, as JSON.
void mqtt_node(const char *base, char *node, size_t size);
// 0 when written whole into document, otherwise -1.
int mqtt_tag_discovery(const char *base, char *document, size_t size);
int mqtt_reader_discovery(const char *base, char *document, size_t size);
// A button of the feedback pin ("Accept", payload "accept"), pressed on
// BASE/feedback.
int mqtt_button_discovery(const char *base, const char *name, const char *payload, char *document, size_t size);

// Called by mqtt_stop once the stop has begun, before it looks at the
// connection; nullptr: nothing.
void mqtt_when_stop_begun(void (*hook)());
