#include "command.h"

#include "board.h"
#include "report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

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

// Everything the child needs, made before fork: in the child only
// async-signal-safe calls may follow, since another thread of the daemon may
// hold a lock (of malloc, stdio or syslog) that the child would wait for
// forever.
struct Launch {
    char uid_entry[sizeof "TAG_UID=" + sizeof Tag::serial_hex] = "";
    char type_entry[sizeof "TAG_TYPE=ffff"] = "";
    std::vector<char *> environment;
    char shell_name[sizeof "sh"] = "sh";
    char shell_option[sizeof "-c"] = "-c";
    char *arguments[4] = {};
    // Standard input of the command, and where its output and errors go.
    int null_fd = -1;
    int output_fd = -1;
    // The child tells the errno of a failed exec here; a successful exec
    // closes it unwritten.
    int failure_pipe[2] = {-1, -1};
};

// The tag in the command's environment, beside what the daemon has (in
// place of any TAG_UID or TAG_TYPE it has): its serial number as in the tag
// key, and its type as in the new-tag report.
void prepare_environment(const Tag &tag, Launch &launch)
{
    std::snprintf(launch.uid_entry, sizeof launch.uid_entry, "TAG_UID=%s", tag.serial_hex);
    std::snprintf(launch.type_entry, sizeof launch.type_entry, "TAG_TYPE=%04x", tag.tag_type);
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "TAG_UID=", std::strlen("TAG_UID=")) != 0 &&
            std::strncmp(*entry, "TAG_TYPE=", std::strlen("TAG_TYPE=")) != 0)
            launch.environment.push_back(*entry);
    launch.environment.push_back(launch.uid_entry);
    launch.environment.push_back(launch.type_entry);
    launch.environment.push_back(nullptr);
}

// Standard input, output and error of the command: /dev/null, so that no file
// the command opens takes the place of a closed one; in debug mode its output
// and errors go to the daemon's standard error, for the user to see.
bool prepare_launch(const char *command, const Tag &tag, Launch &launch)
{
    prepare_environment(tag, launch);
    launch.arguments[0] = launch.shell_name;
    launch.arguments[1] = launch.shell_option;
    launch.arguments[2] = const_cast<char *>(command);   // execve changes none of them
    launch.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.null_fd == -1)
        return false;
    launch.output_fd = debug ? STDERR_FILENO : launch.null_fd;
    return pipe2(launch.failure_pipe, O_CLOEXEC) == 0;
}

// The descriptors of the launch the parent holds on to no longer.
void close_launch(Launch &launch)
{
    for (int fd : {launch.null_fd, launch.failure_pipe[0], launch.failure_pipe[1]})
        if (fd != -1)
            (void)close(fd);
}

// In the child: fd as the standard stream target.  dup2 of a descriptor
// onto itself leaves its close-on-exec flag: /dev/null opened where a
// standard stream was closed must lose it.
bool take_as_stream(int fd, int target)
{
    if (fd == target)
        return fcntl(target, F_SETFD, 0) == 0;
    return dup2(fd, target) != -1;
}

// In the child: its own process group, so that the time limit reaches the
// command's children too; its streams; then the shell.  Only
// async-signal-safe calls.  Never returns.
[[noreturn]] void exec_shell(const Launch &launch)
{
    if (setpgid(0, 0) == 0 && take_as_stream(launch.null_fd, STDIN_FILENO) &&
        take_as_stream(launch.output_fd, STDOUT_FILENO) && take_as_stream(launch.output_fd, STDERR_FILENO))
        execve(shell_path, launch.arguments, launch.environment.data());
    const int error = errno;
    // Nothing more to do if the parent cannot be told: it sees the exit status.
    [[maybe_unused]] ssize_t told = write(launch.failure_pipe[1], &error, sizeof error);
    _exit(EXIT_NO_SHELL);
}

// In the parent: true when the child could not run the shell.  The read
// ends when the child has run exec (which closes the pipe) or has exited.
bool shell_failed(int failure_fd)
{
    int error;
    ssize_t got;
    do
        got = read(failure_fd, &error, sizeof error);
    while (got == -1 && errno == EINTR);
    return got > 0;
}

void report_not_run(const char *command, const Tag &tag)
{
    report(ReportKind::failure, "Can't run child process! (%s %s)\n", tag.tag_key, command);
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
    Launch launch;
    if (!prepare_launch(command, tag, launch)) {
        close_launch(launch);
        report_not_run(command, tag);
        return false;
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_shell(launch);
    (void)close(launch.failure_pipe[1]);
    launch.failure_pipe[1] = -1;
    if (pid == -1) {
        close_launch(launch);
        report_not_run(command, tag);
        return false;
    }
    // Also here, so that the group exists before any kill; EACCES: the child
    // has already run exec, after its own setpgid.
    if (setpgid(pid, pid) == -1 && errno != EACCES)
        report(ReportKind::failure, "Can't set process group of child: %s\n", std::strerror(errno));
    running.pid = pid;
    std::snprintf(running.tag_key, sizeof running.tag_key, "%s", tag.tag_key);
    // The child that could not run the shell exits at once, and is reaped as
    // any command that ended.
    if (shell_failed(launch.failure_pipe[0]))
        report_not_run(command, tag);
    close_launch(launch);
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
