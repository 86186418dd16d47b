// The MQTT client's hooks for tests, beside its own header.
#pragma once

// Called by mqtt_stop once the stop has begun, before it looks at the
// connection; nullptr: nothing.
void mqtt_when_stop_begun(void (*hook)());
