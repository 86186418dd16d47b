#include "command.h"

#include "board.h"
#include "report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t COMMAND_POLL_US = 10000;
constexpr int EXIT_NO_SHELL = 127;

int command_poll_limit = 6000;
const char *shell_path = "/bin/sh";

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
bool set_tag_environment(const Tag &tag)
{
    char type[5];
    std::snprintf(type, sizeof type, "%04x", tag.tag_type);
    return setenv("TAG_UID", tag.serial_hex, 1) == 0 && setenv("TAG_TYPE", type, 1) == 0;
}

// In the child: its own process group, so that the time limit reaches the
// command's children too; then the shell.  Never returns.
[[noreturn]] void exec_shell(const char *command, const Tag &tag)
{
    if (setpgid(0, 0) == 0 && connect_command_streams() && set_tag_environment(tag))
        execl(shell_path, "sh", "-c", command, static_cast<char *>(nullptr));
    report(ReportKind::failure, "Can't run child process! (%s %s)\n", tag.tag_key, command);
    _exit(EXIT_NO_SHELL);
}

// How a command that ended within the time limit did: one line unless it
// succeeded, whatever the mode, so that a failing command leaves a trace.
void report_outcome(const RunningCommand &running, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        report(ReportKind::journal_failure, "Command of %s exited with status %d\n", running.tag_key,
               WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        report(ReportKind::journal_failure, "Command of %s ended by signal %d\n", running.tag_key, WTERMSIG(status));
    report(ReportKind::debug_trace, "Exit\n");
}

} // namespace

bool start_command(const char *command, const Tag &tag, RunningCommand &running)
{
    pid_t pid = fork();
    if (pid == -1) {
        report(ReportKind::failure, "Can't run child process! (%s %s)\n", tag.tag_key, command);
        return false;
    }
    if (pid == 0)
        exec_shell(command, tag);
    // Also here, so that the group exists before any kill; EACCES: the child
    // has already run exec, after its own setpgid.
    if (setpgid(pid, pid) == -1 && errno != EACCES)
        report(ReportKind::failure, "Can't set process group of child: %s\n", std::strerror(errno));
    running.pid = pid;
    std::snprintf(running.tag_key, sizeof running.tag_key, "%s", tag.tag_key);
    return true;
}

bool command_ended(RunningCommand &running)
{
    int status;
    pid_t ended = wait_shell(running.pid, &status, WNOHANG);
    if (ended == running.pid) {
        report_outcome(running, status);
        return true;
    }
    if (ended == -1) {
        report(ReportKind::failure, "Can't wait for child process: %s\n", std::strerror(errno));
        return true;
    }
    return false;
}

void kill_command(RunningCommand &running)
{
    // The command's process group only: what left it (setsid, a daemon)
    // lives on, and only the service manager's stop reaches it.
    if (kill(-running.pid, SIGKILL) == -1) {
        report(ReportKind::failure, "Can't kill child process: %s\n", std::strerror(errno));
        return;
    }
    int status;
    if (wait_shell(running.pid, &status, 0) == -1)
        report(ReportKind::failure, "Can't wait for child process: %s\n", std::strerror(errno));
    report(ReportKind::journal_failure, "Command of %s killed at the time limit\n", running.tag_key);
    report(ReportKind::debug_trace, "Killed\n");
}

void run_command(const char *command, const Tag &tag)
{
    RunningCommand running;
    if (!start_command(command, tag, running))
        return;
    for (int polls = command_poll_limit; polls > 0; --polls) {
        board().sleep_us(COMMAND_POLL_US);
        if (command_ended(running))
            return;
    }
    kill_command(running);
}

void run_setting_command(const char *command, const Tag &tag)
{
    if (command[0] != '\0')
        run_command(command, tag);
}

void set_command_poll_limit(int polls)
{
    command_poll_limit = polls;
}

void set_shell_path(const char *path)
{
    shell_path = path;
}
