// The VideoCore firmware's mailbox property interface on /dev/vcio, as far
// as the bcm2835 back end asks it for the core clock.  One message of eight
// words: its size, the request code, one tag (its id, value buffer size,
// request size, clock id, rate in Hz) and the end tag.
#pragma once

#include <sys/ioctl.h>

#include <cstdint>

inline constexpr const char *VCIO_DEVICE = "/dev/vcio";
inline constexpr unsigned long IOCTL_MBOX_PROPERTY = _IOWR(100, 0, char *);

inline constexpr uint32_t MBOX_PROCESS_REQUEST = 0;
inline constexpr uint32_t MBOX_REQUEST_SUCCESSFUL = 0x80000000;
inline constexpr uint32_t MBOX_REQUEST_FAILED = 0x80000001;
inline constexpr uint32_t MBOX_TAG_RESPONSE = 0x80000000;   // in the tag's request size word
inline constexpr uint32_t MBOX_TAG_GET_MAX_CLOCK_RATE = 0x00030004;
inline constexpr uint32_t MBOX_CLOCK_CORE = 4;
inline constexpr uint32_t MBOX_END_TAG = 0;

// The words of the clock message.
enum MboxClockWord : unsigned {
    MBOX_SIZE,
    MBOX_CODE,
    MBOX_TAG,
    MBOX_VALUE_SIZE,
    MBOX_TAG_CODE,
    MBOX_CLOCK_ID,
    MBOX_RATE,
    MBOX_END,
    MBOX_CLOCK_WORDS,
};
