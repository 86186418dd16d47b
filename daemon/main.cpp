// tagwatch: start-up, the polling loop and the two actions for a tag, and the
// bring-up of the SPI bus and the indicator pin.

#include "main.h"

#include "board.h"
#include "config.h"
#include "mqtt.h"
#include "reader.h"
#include "report.h"
#include "rfid.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
constexpr size_t DUMP_DIR_MAX = 239;            // including the final '/'
constexpr mode_t DUMP_MODE = 0644;
// A dump being written under a name of its own; the dot keeps it out of
// plain listings.
constexpr char DUMP_TEMPORARY_PREFIX[] = ".tagwatch-";
// How much of a value a lookup copies: start-up values, a tag's command.
constexpr size_t SETTING_COPY_LENGTH = 254;
constexpr size_t COMMAND_COPY_LENGTH = 255;
constexpr uint32_t NO_TAG_SLEEP_US = 200000;
// Passes in a row without a selected tag, an empty field aside, that follow
// at once; later ones wait as an empty pass does.
constexpr unsigned FAILED_PASSES_AT_ONCE = 3;
constexpr uint32_t COMMAND_POLL_US = 10000;
constexpr int EXIT_NO_SHELL = 127;

int command_poll_limit = 6000;
const char *shell_path = "/bin/sh";

uint8_t indicator_pin = NO_PIN;
uint8_t indicator_flag;
uint32_t spi_speed = SPI_SPEED_DEFAULT_KHZ;
// GPIO= as written, for reports; SPI_DEVICE= and GPIO_CHIP=, empty when absent.
char pin_text[SETTING_COPY_LENGTH + 1];
char spi_device[SETTING_COPY_LENGTH + 1];
char gpio_chip[SETTING_COPY_LENGTH + 1];
// NEW_TAG_COMMAND= and EVERY_TAG_COMMAND=; empty when absent.
char new_tag_command[SETTING_COPY_LENGTH + 1];
char every_tag_command[SETTING_COPY_LENGTH + 1];
uint8_t dump_flag;
char dump_dir[256];

unsigned failed_passes;
uint16_t tag_type;
uint8_t serial[10];
uint8_t serial_length;
char serial_hex[2 * sizeof serial + 1];
char tag_key[sizeof serial_hex + 2];
// Start-up values, the command of a tag line and each page text.
char value[264];
// The path of a dump file: the dump directory, 20 hex digits and ".txt".
char dump_path[DUMP_DIR_MAX + sizeof serial_hex + sizeof ".txt"];
DumpMethod dump_method = DumpMethod::unnamed_file;

// The wait of a pass that found no tag; the reader is looked at now and then.
void idle(bool failing)
{
    board().sleep_us(NO_TAG_SLEEP_US);
    reader_idle(failing);
}

void usage(const char *program)
{
    std::printf("Usage:\n%s [options]\n\nOptions:\n -d\t Debug mode\n\n", program);
}

void set_indicator(uint8_t level)
{
    if (indicator_flag)
        board().gpio_set(level);
}

// A start-up number: true when the key is present with a whole decimal
// number; any other value is reported as invalid (what names the setting).
bool read_number(const char *key, const char *what, unsigned long long *number)
{
    if (find_config_param(key, value, SETTING_COPY_LENGTH, 1) != 1)
        return false;
    if (parse_whole_number(value, number))
        return true;
    report(REPORT_BY_MODE, LOG_ERR, "Invalid %s: %s\n", what, value);
    return false;
}

// A text setting, such as a path: the value, or empty when the key is absent.
void read_text(const char *key, char *text)
{
    if (find_config_param(key, text, SETTING_COPY_LENGTH, 1) != 1)
        text[0] = '\0';
}

void read_indicator_pin()
{
    unsigned long long pin;
    const unsigned long long limit = gpio_chip[0] != '\0' ? NO_PIN : HEADER_GPIOS;
    if (read_number("GPIO=", "GPIO", &pin) && pin < limit) {
        indicator_pin = static_cast<uint8_t>(pin);
        std::snprintf(pin_text, sizeof pin_text, "%.*s", static_cast<int>(SETTING_COPY_LENGTH), value);
    }
}

void read_spi_speed()
{
    unsigned long long speed;
    if (!read_number("SPI_SPEED=", "SPI speed", &speed))
        return;
    if (speed > SPI_SPEED_MAX_KHZ)
        speed = SPI_SPEED_MAX_KHZ;
    if (speed < SPI_SPEED_MIN_KHZ)
        speed = SPI_SPEED_MIN_KHZ;
    spi_speed = static_cast<uint32_t>(speed);
}

void report_id_failure(const char *call)
{
    report(REPORT_BY_MODE, LOG_ERR, "Can't drop privileges: %s: %s\n", call, std::strerror(errno));
}

// Switches to the configured group and user for good, every step checked.
// Started by root: the supplementary groups of the UID= user from the group
// database, with GID= or else the user's primary group as its group; a UID=
// without an entry takes the GID= group alone.  Root's own groups never
// stay.  Then the group, then the user, and root must be gone.  Not root,
// the daemon cannot take other groups: the ids given must be its own, which
// setgid and setuid accept without root.  0 when done or when there is
// nothing to do.
int drop_privileges()
{
    uid_t uid;
    gid_t gid;
    if (read_conf_uid(&uid, &gid) != 0)
        return 1;
    if (geteuid() == 0) {
        const struct passwd *user = uid != NO_UID ? getpwuid(uid) : nullptr;
        if (user != nullptr) {
            if (gid == NO_GID)
                gid = user->pw_gid;
            if (initgroups(user->pw_name, gid) == -1) {
                report_id_failure("initgroups");
                return 1;
            }
        } else if (gid != NO_GID) {
            if (setgroups(1, &gid) == -1) {
                report_id_failure("setgroups");
                return 1;
            }
        } else if (uid != NO_UID) {
            report(REPORT_BY_MODE, LOG_ERR, "GID must be set!\n");
            return 1;
        }
    }
    if (gid != NO_GID && setgid(gid) == -1) {
        report_id_failure("setgid");
        return 1;
    }
    if (uid == NO_UID)
        return 0;
    if (setuid(uid) == -1) {
        report_id_failure("setuid");
        return 1;
    }
    if (setuid(0) == 0) {
        report(REPORT_BY_MODE, LOG_ERR, "Can't drop privileges: root regained after setuid\n");
        return 1;
    }
    return 0;
}

int read_dump_dir()
{
    if (find_config_param("NEW_TAG_PATH=", dump_dir, SETTING_COPY_LENGTH, 0) != 1)
        return 0;
    // A relative path would depend on where the daemon happens to be started.
    if (dump_dir[0] != '/') {
        report(REPORT_BY_MODE, LOG_ERR, "Invalid NEW_TAG_PATH: %s\n", dump_dir);
        return 0;
    }
    size_t length = std::strlen(dump_dir);
    // The value has at most 253 characters: the '/' and the terminator fit.
    if (dump_dir[length - 1] != '/')
        std::strcpy(dump_dir + length++, "/");
    if (length > DUMP_DIR_MAX) {
        report(REPORT_BY_MODE, LOG_ERR, "Too long path for tag dump files!");
        return 1;
    }
    dump_flag = 1;
    // Told once here, as the daemon's own user; each sighting still reports
    // the file it cannot create.
    if (access(dump_dir, W_OK | X_OK) == -1)
        report(REPORT_BY_MODE, LOG_ERR, "Can't write tag dump files in %s: %s\n", dump_dir, std::strerror(errno));
    return 0;
}

// waitpid for the command's shell, resumed when a signal interrupts it.
pid_t wait_shell(pid_t pid, int *status, int options)
{
    pid_t result;
    do
        result = waitpid(pid, status, options);
    while (result == -1 && errno == EINTR);
    return result;
}

// Standard input, output and error of the command: /dev/null, so that no file
// the command opens takes the place of a closed one; in debug mode its output
// and errors go to the daemon's standard error, for the user to see.
bool connect_command_streams()
{
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1)
        return false;
    int output_fd = debug ? STDERR_FILENO : null_fd;
    if (dup2(null_fd, STDIN_FILENO) == -1 || dup2(output_fd, STDOUT_FILENO) == -1 ||
        dup2(output_fd, STDERR_FILENO) == -1)
        return false;
    return null_fd <= STDERR_FILENO || close(null_fd) == 0;
}

// The tag in the command's environment, beside what the daemon has: its
// serial number as in the tag key, and its type as in the new-tag report.
bool set_tag_environment()
{
    char type[5];
    std::snprintf(type, sizeof type, "%04x", tag_type);
    return setenv("TAG_UID", serial_hex, 1) == 0 && setenv("TAG_TYPE", type, 1) == 0;
}

// In the child: its own process group, so that the time limit reaches the
// command's children too; then the shell.  Never returns.
[[noreturn]] void exec_shell(const char *command)
{
    if (setpgid(0, 0) == 0 && connect_command_streams() && set_tag_environment())
        execl(shell_path, "sh", "-c", command, static_cast<char *>(nullptr));
    report(REPORT_BY_MODE, LOG_ERR, "Can't run child process! (%s %s)\n", tag_key, command);
    _exit(EXIT_NO_SHELL);
}

// How a command that ended within the time limit did: one line unless it
// succeeded, whatever the mode, so that a failing command leaves a trace.
void report_outcome(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        report(REPORT_TO_SYSLOG, LOG_ERR, "Command of %s exited with status %d\n", tag_key, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        report(REPORT_TO_SYSLOG, LOG_ERR, "Command of %s ended by signal %d\n", tag_key, WTERMSIG(status));
}

// Runs a command for the tag through the shell, killed at the time limit.
// Every command the daemon runs comes here.
void run_command(const char *command)
{
    pid_t pid = fork();
    if (pid == -1) {
        report(REPORT_BY_MODE, LOG_ERR, "Can't run child process! (%s %s)\n", tag_key, command);
        return;
    }
    if (pid == 0)
        exec_shell(command);
    // Also here, so that the group exists before any kill; EACCES: the child
    // has already run exec, after its own setpgid.
    if (setpgid(pid, pid) == -1 && errno != EACCES)
        report(REPORT_BY_MODE, LOG_ERR, "Can't set process group of child: %s\n", std::strerror(errno));

    int status;
    for (int polls = command_poll_limit; polls > 0; --polls) {
        board().sleep_us(COMMAND_POLL_US);
        pid_t ended = wait_shell(pid, &status, WNOHANG);
        if (ended == pid) {
            report_outcome(status);
            if (debug)
                std::fputs("Exit\n", stderr);
            return;
        }
        if (ended == -1) {
            report(REPORT_BY_MODE, LOG_ERR, "Can't wait for child process: %s\n", std::strerror(errno));
            return;
        }
    }
    // The command's process group only: what left it (setsid, a daemon)
    // lives on, and only the service manager's stop reaches it.
    if (kill(-pid, SIGKILL) == -1) {
        report(REPORT_BY_MODE, LOG_ERR, "Can't kill child process: %s\n", std::strerror(errno));
        return;
    }
    if (wait_shell(pid, &status, 0) == -1)
        report(REPORT_BY_MODE, LOG_ERR, "Can't wait for child process: %s\n", std::strerror(errno));
    report(REPORT_TO_SYSLOG, LOG_ERR, "Command of %s killed at the time limit\n", tag_key);
    if (debug)
        std::fputs("Killed\n", stderr);
}

// A command setting's command, unless the setting is absent or empty.
void run_setting_command(const char *command)
{
    if (command[0] != '\0')
        run_command(command);
}

// A new file for a dump, at a name where nothing stands yet.
int create_dump_file(const char *path)
{
    // O_EXCL: never replaces what stands there; never through a symbolic link.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DUMP_MODE);
}

// Writes text whole; false with errno set when that fails.
bool write_whole(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written == -1 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Reads the tag's pages into the dump lines, written to fd and onto the disk.
// Page texts such as "Unknown error" for a tag that has left are content;
// false, with errno set, only when the file cannot take the lines.
bool write_dump(int fd)
{
    for (int page = 0; page < DUMP_PAGE_LIMIT; page += DUMP_PAGE_STEP) {
        read_tag_str(static_cast<uint8_t>(page), value);
        char line[64];
        int length = std::snprintf(line, sizeof line, "%02x: %s\n", page, value);
        if (!write_whole(fd, line, static_cast<size_t>(length)))
            return false;
    }
    return fsync(fd) == 0;
}

// A dump that could not be written whole leaves no file, so that the next
// sighting tries again.
void report_failed_dump()
{
    report(REPORT_TO_SYSLOG, LOG_ERR, "Can't write tag dump file %s: %s\n", dump_path, std::strerror(errno));
}

void report_uncreated_dump()
{
    report(REPORT_TO_SYSLOG, LOG_ERR, "Cant open file for write: %s", dump_path);
}

// Writes the dump into an unnamed file in the dump directory, which gets its
// name only once it is whole.  0 when done with; the reason when the
// filesystem has no unnamed files.
int dump_unnamed()
{
    int fd = open(dump_dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, DUMP_MODE);
    if (fd == -1) {
        // EISDIR: a kernel without O_TMPFILE.
        if (errno == EOPNOTSUPP || errno == EISDIR)
            return errno;
        report_uncreated_dump();
        return 0;
    }
    // Linked through /proc: the AT_EMPTY_PATH form needs a capability that
    // the daemon gave up with root.  linkat never replaces or follows what
    // stands at the name; EEXIST is a dump written meanwhile.
    char fd_path[32];
    std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
    if (!write_dump(fd) ||
        (linkat(AT_FDCWD, fd_path, AT_FDCWD, dump_path, AT_SYMLINK_FOLLOW) == -1 && errno != EEXIST))
        report_failed_dump();
    (void)close(fd);
    return 0;
}

// Writes the dump under a temporary name, renamed without replacing once it
// is whole.  0 when done with; the reason when the filesystem cannot rename
// without replacing.
int dump_renamed()
{
    char temporary[sizeof dump_path + sizeof DUMP_TEMPORARY_PREFIX];
    std::snprintf(temporary, sizeof temporary, "%.*s%s%s.txt", static_cast<int>(DUMP_DIR_MAX), dump_dir,
                  DUMP_TEMPORARY_PREFIX, serial_hex);
    int fd = create_dump_file(temporary);
    if (fd == -1 && errno == EEXIST) {
        // Left behind by a daemon that was killed while writing.
        (void)unlink(temporary);
        fd = create_dump_file(temporary);
    }
    if (fd == -1) {
        report_uncreated_dump();
        return 0;
    }
    int refused = 0;
    if (!write_dump(fd)) {
        report_failed_dump();
    } else if (renameat2(AT_FDCWD, temporary, AT_FDCWD, dump_path, RENAME_NOREPLACE) == 0) {
        (void)close(fd);
        return 0;
    } else if (errno == EINVAL || errno == ENOSYS) {
        refused = errno;
    } else if (errno != EEXIST) {
        report_failed_dump();
    }
    (void)unlink(temporary);
    (void)close(fd);
    return refused;
}

// Writes the dump at its name as the pages are read; a failed write removes
// the file again.
void dump_in_place()
{
    int fd = create_dump_file(dump_path);
    if (fd == -1) {
        if (errno != EEXIST)
            report_uncreated_dump();
        return;
    }
    if (!write_dump(fd)) {
        report_failed_dump();
        (void)unlink(dump_path);
    }
    (void)close(fd);
}

// Writes the tag's dump file once, whole or not at all, as well as the dump
// directory's filesystem allows; what it refuses is not tried again.
void write_dump_file()
{
    // Start-up has kept the dump directory within DUMP_DIR_MAX.
    std::snprintf(dump_path, sizeof dump_path, "%.*s%s.txt", static_cast<int>(DUMP_DIR_MAX), dump_dir, serial_hex);
    // Whatever stands at the name stays, a symbolic link too: no tag is read for it.
    struct stat existing;
    if (lstat(dump_path, &existing) == 0)
        return;
    if (dump_method == DumpMethod::unnamed_file && dump_unnamed() != 0)
        dump_method = DumpMethod::temporary_name;
    if (dump_method == DumpMethod::temporary_name) {
        int refused = dump_renamed();
        if (refused == 0)
            return;
        report(REPORT_BY_MODE, LOG_ERR, "Tag dump files in %s written in place: %s\n", dump_dir,
               std::strerror(refused));
        dump_method = DumpMethod::in_place;
    }
    if (dump_method == DumpMethod::in_place)
        dump_in_place();
}

// Reports the tag, writes its dump file once, then runs the new-tag command.
void new_tag()
{
    report(REPORT_BY_MODE, LOG_INFO, "New tag: type=%04x SNlen=%d SN=%s\n", tag_type, serial_length, tag_key);
    if (dump_flag && tag_type != TAG_TYPE_CLASSIC)
        write_dump_file();
    run_setting_command(new_tag_command);
}

} // namespace

void set_command_poll_limit(int polls)
{
    command_poll_limit = polls;
}

void set_shell_path(const char *path)
{
    shell_path = path;
}

void set_dump_method(DumpMethod method)
{
    dump_method = method;
}

int HW_init(const HardwareSettings &hardware)
{
    Message message;
    SpiConfig spi;
    spi.speed_khz = hardware.spi_speed_khz;
    spi.device = hardware.spi_device;
    if (!board().spi_open(spi, message)) {
        report(REPORT_TO_SYSLOG, LOG_ERR, "%s", message.text);
        return 1;
    }
    if (hardware.pin == NO_PIN)
        return 0;
    PinConfig pin;
    pin.line = hardware.pin;
    pin.chip = hardware.gpio_chip;
    switch (board().gpio_open(pin, message)) {
    case PinResult::ready:
        indicator_flag = 1;
        break;
    case PinResult::bus_pin:
        report(REPORT_BY_MODE, LOG_ERR, "Invalid GPIO: %s\n", hardware.pin_text);
        break;
    case PinResult::failed:
        report(REPORT_TO_SYSLOG, LOG_ERR, "Can't use GPIO %s: %s\n", hardware.pin_text, message.text);
        break;
    }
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
    if (config_path_from_environment() != 0)
        return 1;
    if (open_config_file(config_file) != 0) {
        report(REPORT_BY_MODE, LOG_ERR, "Can't open config file!");
        return 1;
    }
    read_text("SPI_DEVICE=", spi_device);
    read_text("GPIO_CHIP=", gpio_chip);
    read_indicator_pin();
    read_spi_speed();
    HardwareSettings hardware;
    hardware.spi_speed_khz = spi_speed;
    hardware.pin = indicator_pin;
    hardware.pin_text = pin_text;
    hardware.spi_device = spi_device;
    hardware.gpio_chip = gpio_chip;
    if (HW_init(hardware) != 0)
        return 1;
    if (mqtt_read_settings() != 0 || drop_privileges() != 0)
        return 1;
    reader_start();
    if (read_dump_dir() != 0)
        return 1;
    read_text("NEW_TAG_COMMAND=", new_tag_command);
    read_text("EVERY_TAG_COMMAND=", every_tag_command);
    if (mqtt_start() != 0)
        return 1;
    end_start_up_reports();
    return 0;
}

void poll_pass()
{
    PcdStatus status = find_tag(&tag_type);
    if (status == PCD_NO_TAG) {
        failed_passes = 0;
        idle(false);
        return;
    }
    if ((status != PCD_OK && status != PCD_COLLISION) || select_tag_sn(serial, &serial_length) != PCD_OK) {
        // A bus with nothing on it fails every pass: after a few in a row,
        // each waits as an empty pass does, so that it costs no CPU.  A crowd
        // of tags is resolved at once still.
        if (++failed_passes > FAILED_PASSES_AT_ONCE)
            idle(true);
        return;
    }
    failed_passes = 0;
    for (uint8_t i = 0; i < serial_length; ++i)
        std::snprintf(serial_hex + 2 * i, 3, "%02x", serial[i]);
    if (debug)
        std::fprintf(stderr, "Type: %04x, Serial: %s\n", tag_type, serial_hex);
    std::snprintf(tag_key, sizeof tag_key, "[%s]", serial_hex);

    set_indicator(HIGH);
    mqtt_publish_tag(serial_hex);
    if (find_config_param(tag_key, value, COMMAND_COPY_LENGTH, 1) > 0)
        run_command(value);
    else
        new_tag();
    run_setting_command(every_tag_command);
    PcdHalt();
    set_indicator(LOW);
}

int tagwatch_main(int argc, char **argv)
{
    int status = start_daemon(argc, argv);
    if (status != 0)
        return status;
    for (;;)
        poll_pass();
}
