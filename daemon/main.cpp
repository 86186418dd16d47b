// tagwatch: start-up, the polling loop and the two actions for a tag, and the
// bring-up of the SPI bus and the output pins.

#include "main.h"

#include "board.h"
#include "command.h"
#include "config.h"
#include "dump_file.h"
#include "events.h"
#include "feedback.h"
#include "hooks.h"
#include "mfrc522.h"
#include "mqtt.h"
#include "presence.h"
#include "privileges.h"
#include "reader.h"
#include "report.h"
#include "rfid.h"
#include "signals.h"
#include "tag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t NO_PIN = 255;
constexpr uint8_t LOW = 0;
constexpr uint8_t HIGH = 1;
// GPIO 0..27 reach a Raspberry Pi's header; a line of a chip named by
// GPIO_CHIP= may be any number below NO_PIN.
constexpr unsigned HEADER_GPIOS = 28;
constexpr uint32_t SPI_SPEED_MIN_KHZ = 4;
constexpr uint32_t SPI_SPEED_MAX_KHZ = 125000;
constexpr uint32_t SPI_SPEED_DEFAULT_KHZ = 10000;
// Tag types: the two ATQA bytes, the first in the high half.
constexpr uint16_t TAG_TYPE_CLASSIC = 0x0400;
// A dump holds pages 0 to 15, four per read.
constexpr int DUMP_PAGE_LIMIT = 15;
constexpr int DUMP_PAGE_STEP = 4;
// How much of a value a lookup copies: start-up values, a tag's command.
constexpr size_t SETTING_COPY_LENGTH = 254;
constexpr size_t COMMAND_COPY_LENGTH = 255;
// Passes in a row without a selected tag, an empty field aside, that follow
// at once; later ones wait as an empty pass does.
constexpr unsigned FAILED_PASSES_AT_ONCE = 3;

// The start-up settings: read once, kept for the whole run.
struct StartUpSettings {
    uint8_t indicator_pin = NO_PIN;
    uint8_t indicator_flag = 0;   // the pin is an output the loop drives
    bool feedback_ready = false;  // the feedback pin is an output
    uint32_t spi_speed = SPI_SPEED_DEFAULT_KHZ;
    // FEEDBACK_PIN=
    uint8_t feedback_pin = NO_PIN;
    // GPIO= and FEEDBACK_PIN= as written, for reports; SPI_DEVICE= and
    // GPIO_CHIP=, empty when absent.
    char pin_text[SETTING_COPY_LENGTH + 1] = "";
    char feedback_pin_text[SETTING_COPY_LENGTH + 1] = "";
    char spi_device[SETTING_COPY_LENGTH + 1] = "";
    char gpio_chip[SETTING_COPY_LENGTH + 1] = "";
    // TAG_GONE_MS=.
    uint32_t tag_gone_ms = TAG_GONE_MS_DEFAULT;
    // TAG_HELD_MS=, 0 when off.
    uint32_t tag_held_ms = 0;
    uint8_t dump_flag = 0;
    char dump_dir[256] = "";
};

StartUpSettings settings;
Tag tag;
// The handled tags still in the field, while presence is tracked.
PresenceTracker presence;
// Start-up values, the command of a tag line and each page text.
char value[264];
unsigned failed_passes;

// The wait of a pass that found no tag; the reader is looked at now and then.
void idle(bool failing)
{
    board().idle_sleep_us(NO_TAG_SLEEP_US);
    reader_idle(failing);
}

void usage(const char *program)
{
    std::printf("Usage:\n%s [options]\n\nOptions:\n -d\t Debug mode\n\n", program);
}

void set_indicator(const StartUpSettings &start_up, uint8_t level)
{
    if (start_up.indicator_flag)
        board().gpio_set(Output::indicator, level);
}

// What the line of a start-up number gave.
enum class Number { absent, invalid, read };

// A start-up number: read when the key is present with a whole decimal
// number from min to max; any other value is reported as invalid (what names
// the setting).
Number read_number(const char *key, const char *what, unsigned long long *number, unsigned long long min = 0,
                   unsigned long long max = ULLONG_MAX)
{
    if (find_config_param(key, value, SETTING_COPY_LENGTH, 1) != 1)
        return Number::absent;
    if (parse_whole_number(value, number) && *number >= min && *number <= max)
        return Number::read;
    report(ReportKind::failure, "Invalid %s: %s\n", what, value);
    return Number::invalid;
}

// An output pin's line (GPIO=, FEEDBACK_PIN=): a header GPIO, or any line
// of the chip that GPIO_CHIP= names; NO_PIN otherwise (told as invalid).
// text keeps the value as written, for reports.
template <size_t N> uint8_t read_pin(const StartUpSettings &start_up, const char *key, const char *what, char (&text)[N])
{
    unsigned long long pin;
    const unsigned long long limit = start_up.gpio_chip[0] != '\0' ? NO_PIN : HEADER_GPIOS;
    if (read_number(key, what, &pin, 0, limit - 1) != Number::read)
        return NO_PIN;
    std::snprintf(text, N, "%.*s", static_cast<int>(SETTING_COPY_LENGTH), value);
    return static_cast<uint8_t>(pin);
}

// The feedback pin is never the indicator's line.
void read_pins(StartUpSettings &start_up)
{
    start_up.indicator_pin = read_pin(start_up, "GPIO=", "GPIO", start_up.pin_text);
    start_up.feedback_pin = read_pin(start_up, "FEEDBACK_PIN=", "FEEDBACK_PIN", start_up.feedback_pin_text);
    if (start_up.feedback_pin != NO_PIN && start_up.feedback_pin == start_up.indicator_pin) {
        report(ReportKind::failure, "Invalid FEEDBACK_PIN: %s\n", start_up.feedback_pin_text);
        start_up.feedback_pin = NO_PIN;
    }
}

void read_spi_speed(StartUpSettings &start_up)
{
    unsigned long long speed;
    if (read_number("SPI_SPEED=", "SPI speed", &speed) != Number::read)
        return;
    if (speed > SPI_SPEED_MAX_KHZ)
        speed = SPI_SPEED_MAX_KHZ;
    if (speed < SPI_SPEED_MIN_KHZ)
        speed = SPI_SPEED_MIN_KHZ;
    start_up.spi_speed = static_cast<uint32_t>(speed);
}

// A time in milliseconds, TAG_GONE_MS= or TAG_HELD_MS= (what names it): true
// when the key is present.  A value that is not a number of milliseconds
// from min to max is reported, and ms keeps what it had.
bool read_milliseconds(const char *key, const char *what, uint32_t min, uint32_t max, uint32_t &ms)
{
    unsigned long long number;
    const Number read = read_number(key, what, &number, min, max);
    if (read == Number::read)
        ms = static_cast<uint32_t>(number);
    return read != Number::absent;
}

int read_dump_dir(StartUpSettings &start_up)
{
    char *dump_dir = start_up.dump_dir;
    if (find_config_param("NEW_TAG_PATH=", dump_dir, SETTING_COPY_LENGTH, 0) != 1)
        return 0;
    // A relative path would depend on where the daemon happens to be started.
    if (dump_dir[0] != '/') {
        report(ReportKind::failure, "Invalid NEW_TAG_PATH: %s\n", dump_dir);
        return 0;
    }
    size_t length = std::strlen(dump_dir);
    // The value has at most 253 characters: the '/' and the terminator fit.
    if (dump_dir[length - 1] != '/')
        std::strcpy(dump_dir + length++, "/");
    if (length > DUMP_DIR_MAX) {
        report(ReportKind::failure, "Too long path for tag dump files!");
        return 1;
    }
    start_up.dump_flag = 1;
    // Told once here, as the daemon's own user; each sighting still reports
    // the file it cannot create.
    if (access(dump_dir, W_OK | X_OK) == -1)
        report(ReportKind::failure, "Can't write tag dump files in %s: %s\n", dump_dir, std::strerror(errno));
    return 0;
}

// The dump's content: the selected tag's pages, read one by one into dump
// lines.  Page texts such as "Unknown error" for a tag that has left are
// content; false, with errno set, only when the file cannot take the lines.
bool write_pages(int fd)
{
    for (int page = 0; page < DUMP_PAGE_LIMIT; page += DUMP_PAGE_STEP) {
        read_tag_str(static_cast<uint8_t>(page), value);
        char line[64];
        int length = std::snprintf(line, sizeof line, "%02x: %s\n", page, value);
        if (!write_whole(fd, line, static_cast<size_t>(length)))
            return false;
    }
    return true;
}

// The dump of a tag whose memory answers READ only after authentication:
// no page lines.
bool no_pages(int)
{
    return true;
}

// Reports the tag and writes its dump file once.
void new_tag(const StartUpSettings &start_up, const Tag &found)
{
    report(ReportKind::notice, "New tag: type=%04x SNlen=%d SN=%s\n", found.tag_type, found.serial_length,
           found.tag_key);
    if (start_up.dump_flag && found.tag_type != TAG_TYPE_CLASSIC) {
        const bool pages_need_a_key = (found.sak & (PICC_SAK_MIFARE_CLASSIC | PICC_SAK_MIFARE_PLUS_SL2)) != 0;
        write_dump_file(start_up.dump_dir, found.serial_hex, pages_need_a_key ? no_pages : write_pages);
    }
}

// An event about a tag; the outcome counts for tag_handled only.
void emit_tag_event(EventKind kind, const Tag &about, CommandOutcome outcome = {TagOutcome::new_tag, 0})
{
    Event event;
    event.kind = kind;
    event.tag = &about;
    event.outcome = outcome.outcome;
    event.status = outcome.status;
    emit(event);
}

// What the NDEF message of a Type 2 tag gives (no other tag is read: a
// Classic answers READ only after authentication), and the id it goes by.
void read_ndef_and_id(Tag &found)
{
    found.ndef = NdefTexts{};
    if (found.sak == PICC_SAK_TYPE_2)
        read_tag_ndef(found.ndef);
    if (!home_assistant_tag_id(found.ndef.uri, found.id))
        std::snprintf(found.id, sizeof found.id, "%s", found.serial_hex);
}

// A tracked tag still lies on the reader TAG_HELD_MS after it was handled:
// the one place where that is told.
void tag_held(const Tag &held)
{
    report(ReportKind::debug_trace, "Held: %s\n", held.tag_key);
    emit_tag_event(EventKind::tag_held, held);
}

// A tracked tag has left the field: the one place where that is told.
void tag_gone(const Tag &gone)
{
    report(ReportKind::debug_trace, "Gone: %s\n", gone.tag_key);
    emit_tag_event(EventKind::tag_gone, gone);
}

// The end, once a stop signal has come: nothing the daemon runs is left
// running (every command with its process group, then the listeners'
// own, such as the broker told "offline"), then the signal is taken again.
[[noreturn]] void stop(int signal_number)
{
    end_all_commands();
    Event event;
    event.kind = EventKind::stopping;
    event.signal_number = signal_number;
    emit(event);
    (void)std::fflush(nullptr);
    take_signal_again(signal_number);
}

// Makes the output's line a low output; true when it is one.  A line that
// cannot be one is reported (what names its setting) and left out.
bool open_output(Output output, uint8_t line, const char *what, const char *text, const char *gpio_chip)
{
    if (line == NO_PIN)
        return false;
    PinConfig pin;
    pin.line = line;
    pin.chip = gpio_chip;
    Message message;
    switch (board().gpio_open(output, pin, message)) {
    case PinResult::ready:
        return true;
    case PinResult::bus_pin:
        report(ReportKind::failure, "Invalid %s: %s\n", what, text);
        return false;
    case PinResult::failed:
        report(ReportKind::journal_failure, "Can't use %s %s: %s\n", what, text, message.text);
        return false;
    }
    __builtin_unreachable();   // every result has its case above
}

} // namespace

int HW_init(const HardwareSettings &hardware)
{
    SpiConfig spi;
    spi.speed_khz = hardware.spi_speed_khz;
    spi.device = hardware.spi_device;
    SpiFailure failure;
    if (!board().spi_open(spi, failure)) {
        report(ReportKind::journal_failure, "%s", failure.line.text);
        if (failure.remedy.text[0] != '\0')
            report(ReportKind::failure, "%s", failure.remedy.text);
        return 1;
    }
    report_reader_bus();
    settings.indicator_flag = open_output(Output::indicator, hardware.pin, "GPIO", hardware.pin_text,
                                          hardware.gpio_chip);
    settings.feedback_ready = open_output(Output::feedback, hardware.feedback_pin, "FEEDBACK_PIN",
                                          hardware.feedback_pin_text, hardware.gpio_chip);
    return 0;
}

int start_daemon(int argc, char **argv)
{
    if (argc > 1) {
        if (std::strcmp(argv[1], "-d") != 0) {
            usage(argv[0]);
            return 1;
        }
        debug = 1;
        std::puts("Debug mode.");
        // Standard output may be a pipe, which the polling loop would never flush.
        (void)std::fflush(stdout);
    }
    // Before anything that could be told: the reader's health at start-up.
    (void)listen_to_events(mqtt_hear);
    (void)listen_to_events(hear_for_hooks);
    if (!set_up_signals(stop) || config_path_from_environment() != 0)
        return 1;
    if (open_config_file(config_file) != 0) {
        report(ReportKind::failure, "Can't open config file!");
        report(ReportKind::failure, "Config file %s: %s\n", config_file, config_open_failure());
        return 1;
    }
    // The first lookup waits for a file just written; one that still
    // cannot be read ends start-up without more waits.
    (void)find_config_text("SPI_DEVICE=", settings.spi_device);
    if (config_read_failed())
        return 1;
    (void)find_config_text("GPIO_CHIP=", settings.gpio_chip);
    read_pins(settings);
    read_spi_speed(settings);
    // A setting that could not be read has been told: none takes its default.
    if (config_read_failed())
        return 1;
    HardwareSettings hardware;
    hardware.spi_speed_khz = settings.spi_speed;
    hardware.pin = settings.indicator_pin;
    hardware.pin_text = settings.pin_text;
    hardware.feedback_pin = settings.feedback_pin;
    hardware.feedback_pin_text = settings.feedback_pin_text;
    hardware.spi_device = settings.spi_device;
    hardware.gpio_chip = settings.gpio_chip;
    if (HW_init(hardware) != 0)
        return 1;
    if (feedback_start(settings.feedback_ready) != 0 || mqtt_read_settings() != 0 || config_read_failed() ||
        drop_privileges() != 0)
        return 1;
    reader_start(hardware.spi_speed_khz);
    if (read_dump_dir(settings) != 0)
        return 1;
    (void)read_hook(Hook::new_tag);
    (void)read_hook(Hook::every_tag);
    mqtt_reader_model(reader_model());
    if (config_read_failed() || mqtt_start() != 0)
        return 1;
    const bool removals_wanted = read_hook(Hook::tag_removed);
    const bool gone_time_given =
        read_milliseconds("TAG_GONE_MS=", "TAG_GONE_MS", TAG_GONE_MS_MIN, TAG_GONE_MS_MAX, settings.tag_gone_ms);
    const bool held_wanted = read_hook(Hook::tag_held);
    // An invalid held time leaves it at 0: no tag is held.
    const bool held_time_given =
        read_milliseconds("TAG_HELD_MS=", "TAG_HELD_MS", TAG_HELD_MS_MIN, TAG_HELD_MS_MAX, settings.tag_held_ms);
    if (config_read_failed())
        return 1;
    if (gone_time_given || removals_wanted || mqtt_enabled() || held_time_given || held_wanted) {
        presence.start(settings.tag_gone_ms);
        presence.set_held_time(settings.tag_held_ms);
    }
    end_start_up_reports();
    return 0;
}

namespace {

// How a pass ends after the request: at once, or with the wait of an empty
// pass (for an empty field, or for a bus that fails pass after pass).
enum class PassEnd { at_once, empty_field, failing };

// The request, and the handling of the tag it selects.
PassEnd request_and_handle()
{
    end_if_stopped();
    tend_hooks();
    PcdStatus status = find_tag(&tag.tag_type);
    // find_tag writes the type only when the request succeeds, so after a
    // collision it still holds an earlier pass's: this pass's is not known.
    if (status == PCD_COLLISION)
        tag.tag_type = 0;
    if (status == PCD_NO_TAG) {
        failed_passes = 0;
        return PassEnd::empty_field;
    }
    if ((status != PCD_OK && status != PCD_COLLISION) ||
        select_tag_sn_sak(tag.serial, &tag.serial_length, &tag.sak) != PCD_OK) {
        // A bus with nothing on it fails every pass: after a few in a row,
        // each waits as an empty pass does, so that it costs no CPU.  A crowd
        // of tags is resolved at once still.
        return ++failed_passes > FAILED_PASSES_AT_ONCE ? PassEnd::failing : PassEnd::at_once;
    }
    failed_passes = 0;
    // It left and came back before it was gone: the same presence.
    if (presence.found_again(tag)) {
        PcdHalt();
        return PassEnd::at_once;
    }
    for (uint8_t i = 0; i < tag.serial_length; ++i)
        std::snprintf(tag.serial_hex + 2 * i, 3, "%02x", tag.serial[i]);
    report(ReportKind::debug_trace, "Type: %04x, Serial: %s\n", tag.tag_type, tag.serial_hex);
    std::snprintf(tag.tag_key, sizeof tag.tag_key, "[%s]", tag.serial_hex);

    set_indicator(settings, HIGH);
    read_ndef_and_id(tag);
    emit_tag_event(EventKind::tag_found, tag);
    // No tag is checked while this one is handled.
    presence.hold();
    CommandOutcome outcome;
    // A file still being written after the wait says nothing about the tag:
    // it is neither let in nor told as new.
    const int found = find_config_param(tag.tag_key, value, COMMAND_COPY_LENGTH, 1);
    if (found > 0) {
        outcome = run_command(value, tag);
    } else if (found == CONFIG_STILL_WRITTEN) {
        outcome = {TagOutcome::unread, 0};
    } else {
        new_tag(settings, tag);
        outcome = {TagOutcome::new_tag, 0};
    }
    emit_tag_event(EventKind::tag_handled, tag, outcome);
    presence.release();
    PcdHalt();
    set_indicator(settings, LOW);
    presence.track(tag);
    return PassEnd::at_once;
}

} // namespace

// The request first, so that a tracked tag that came back is found again as
// such; then the tracked tags are checked.
void poll_pass()
{
    const PassEnd end = request_and_handle();
    presence.check(check_tag_present, tag_gone);
    presence.check_held(tag_held);
    if (end != PassEnd::at_once)
        idle(end == PassEnd::failing);
}

bool fill_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        if (errno != EBADF)
            return false;
        // It takes the lowest free number, fd: the ones below are open by now.
        if (open("/dev/null", O_RDWR | O_NOCTTY) == -1)
            return false;
    }
    return true;
}

int tagwatch_main(int argc, char **argv)
{
    int status = start_daemon(argc, argv);
    if (status != 0)
        return status;
    for (;;)
        poll_pass();
}
