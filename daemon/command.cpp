#include "command.h"

#include "board.h"
#include "command_testing.h"
#include "report.h"
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t NS_PER_US = 1000;
constexpr int EXIT_NO_SHELL = 127;
// What the shell's own exit statuses mean.
constexpr int SHELL_NOT_EXECUTABLE = 126;
constexpr int SHELL_NOT_FOUND = 127;

int command_poll_limit = 6000;
const char *shell_path = "/bin/sh";
int (*send_signal)(pid_t, int) = kill;

// The hooks running in the background (pid -1: a free place), and the tag
// line's command while the pass waits for it.
RunningCommand hooks[MAX_HOOKS];
RunningCommand *waited_command = nullptr;

// waitpid for the command's shell, resumed when a signal interrupts it.
pid_t wait_shell(pid_t pid, int *status, int options)
{
    pid_t result;
    do
        result = waitpid(pid, status, options);
    while (result == -1 && errno == EINTR);
    return result;
}

// The steps of the child before the shell runs that can fail, as the child
// tells them.
enum class ChildStep : int { setpgid, dup2, exec };

struct ChildFailure {
    ChildStep step;
    int error;
};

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
    // The child tells a failed step here; a successful exec closes it
    // unwritten.
    int failure_pipe[2] = {-1, -1};
    // Descriptors from 3 to below this are closed where close_range is missing.
    int descriptor_limit = 0;
    // What every signal is set back to, and the child's signal mask.
    struct sigaction default_action = {};
    sigset_t empty_mask;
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
// and errors go to the daemon's standard error, for the user to see.  Null
// when all is ready, otherwise the call that failed (errno set).
const char *prepare_launch(const char *command, const Tag &tag, Launch &launch)
{
    prepare_environment(tag, launch);
    launch.arguments[0] = launch.shell_name;
    launch.arguments[1] = launch.shell_option;
    launch.arguments[2] = const_cast<char *>(command);   // execve changes none of them
    launch.default_action.sa_handler = SIG_DFL;
    if (sigemptyset(&launch.default_action.sa_mask) == -1 || sigemptyset(&launch.empty_mask) == -1)
        return "sigemptyset";
    const long descriptor_limit = sysconf(_SC_OPEN_MAX);
    launch.descriptor_limit = descriptor_limit > 0 && descriptor_limit < INT_MAX ? static_cast<int>(descriptor_limit)
                                                                                  : INT_MAX;
    launch.null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.null_fd == -1)
        return "open /dev/null";
    launch.output_fd = debug ? STDERR_FILENO : launch.null_fd;
    if (pipe2(launch.failure_pipe, O_CLOEXEC) == -1)
        return "pipe2";
    return nullptr;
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

// In the child: descriptors first to last closed, by close_range or, where
// the kernel lacks it, one by one.
void close_descriptors(unsigned first, unsigned last, const Launch &launch)
{
    if (first > last || close_range(first, last, 0) == 0)
        return;
    const unsigned limit = static_cast<unsigned>(launch.descriptor_limit);
    for (unsigned fd = first; fd <= last && fd < limit; ++fd)
        (void)close(static_cast<int>(fd));
}

// In the child: no descriptor of the daemon reaches the command, whatever
// the daemon inherited without close-on-exec (a file that only root may
// read, say), but the failure pipe, which exec closes.
void close_inherited(const Launch &launch)
{
    const unsigned first = STDERR_FILENO + 1;
    const int kept = launch.failure_pipe[1];
    if (kept < static_cast<int>(first)) {
        close_descriptors(first, UINT_MAX, launch);
        return;
    }
    close_descriptors(first, static_cast<unsigned>(kept) - 1, launch);
    close_descriptors(static_cast<unsigned>(kept) + 1, UINT_MAX, launch);
}

// In the child: every signal as a freshly started program has it, whatever
// the daemon handles or inherited ignored.  SIGKILL, SIGSTOP and the C
// library's own signals refuse the change and need none.
void default_signals(const Launch &launch)
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        (void)sigaction(signal_number, &launch.default_action, nullptr);
}

// In the child: tells the parent which step failed, then ends.
[[noreturn]] void fail_child(const Launch &launch, ChildStep step)
{
    const ChildFailure failure{step, errno};
    // Nothing more to do if the parent cannot be told: it sees the exit status.
    [[maybe_unused]] ssize_t told = write(launch.failure_pipe[1], &failure, sizeof failure);
    _exit(EXIT_NO_SHELL);
}

// In the child: its own process group, so that the time limit reaches the
// command's children too; its streams, no other descriptor, default signals
// and an empty mask (the parent blocked every signal over fork); then the
// shell.  Only async-signal-safe calls.  Never returns.
[[noreturn]] void exec_shell(const Launch &launch)
{
    default_signals(launch);
    if (setpgid(0, 0) == -1)
        fail_child(launch, ChildStep::setpgid);
    if (!take_as_stream(launch.null_fd, STDIN_FILENO) || !take_as_stream(launch.output_fd, STDOUT_FILENO) ||
        !take_as_stream(launch.output_fd, STDERR_FILENO))
        fail_child(launch, ChildStep::dup2);
    close_inherited(launch);
    (void)sigprocmask(SIG_SETMASK, &launch.empty_mask, nullptr);
    execve(shell_path, launch.arguments, launch.environment.data());
    fail_child(launch, ChildStep::exec);
}

// In the parent: what the child told of a step that failed; false when the
// child has run exec (which closes the pipe) or has exited without a word.
bool child_failed(int failure_fd, ChildFailure &failure)
{
    ssize_t got;
    do
        got = read(failure_fd, &failure, sizeof failure);
    while (got == -1 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof failure);
}

// "Can't run child process!", then why: the call that failed and its reason.
void report_not_run(const char *command, const Tag &tag, const char *call, int error)
{
    report(ReportKind::failure, "Can't run child process! (%s %s)\n", tag.tag_key, command);
    report(ReportKind::failure, "%s: %s\n", call, std::strerror(error));
}

const char *step_name(ChildStep step)
{
    switch (step) {
    case ChildStep::setpgid:
        return "setpgid";
    case ChildStep::dup2:
        return "dup2";
    case ChildStep::exec:
        return shell_path;
    }
    __builtin_unreachable();   // every step has its case above
}

// What outcome lines call the command: the tag key for a tag line's, the
// setting and the tag key for a hook.
struct Subject {
    char text[sizeof RunningCommand::setting_name + sizeof " for " + sizeof RunningCommand::tag_key];
};

bool is_hook(const RunningCommand &running)
{
    return running.setting_name[0] != '\0';
}

Subject subject_of(const RunningCommand &running)
{
    Subject subject;
    if (is_hook(running))
        std::snprintf(subject.text, sizeof subject.text, "%s for %s", running.setting_name, running.tag_key);
    else
        std::snprintf(subject.text, sizeof subject.text, "%s", running.tag_key);
    return subject;
}

// The shell's meaning of an exit status, where it has one.
const char *status_meaning(int status)
{
    switch (status) {
    case SHELL_NOT_EXECUTABLE:
        return " (not executable)";
    case SHELL_NOT_FOUND:
        return " (command not found)";
    default:
        return "";
    }
}

// How a command that ended within the time limit did: one line unless it
// succeeded, whatever the mode, so that a failing command leaves a trace.
// Debug mode says "Exit" for a tag line's command.  The shell's meaning of
// the status is left out where the shell never ran.
void report_outcome(const RunningCommand &running, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        report(ReportKind::journal_failure, "Command of %s exited with status %d%s\n", subject_of(running).text,
               WEXITSTATUS(status), running.shell_never_ran ? "" : status_meaning(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        report(ReportKind::journal_failure, "Command of %s ended by signal %d\n", subject_of(running).text,
               WTERMSIG(status));
    if (!is_hook(running))
        report(ReportKind::debug_trace, "Exit\n");
}

// The command's process group only: what left it (setsid, a daemon) lives
// on, and only the service manager's stop reaches it.
bool kill_group(RunningCommand &running)
{
    if (send_signal(-running.pid, SIGKILL) == 0)
        return true;
    if (!running.kill_failed)
        report(ReportKind::failure, "Can't kill child process: %s\n", std::strerror(errno));
    running.kill_failed = true;
    return false;
}

void reap(const RunningCommand &running)
{
    int status;
    if (wait_shell(running.pid, &status, 0) == -1)
        report(ReportKind::failure, "Can't wait for child process: %s\n", std::strerror(errno));
}

uint64_t time_limit_ns()
{
    return static_cast<uint64_t>(command_poll_limit) * COMMAND_POLL_US * NS_PER_US;
}

} // namespace

bool start_command(const char *command, const Tag &tag, RunningCommand &running)
{
    Launch launch;
    const auto not_run = [&](const char *call, int error) {
        close_launch(launch);
        report_not_run(command, tag, call, error);
        return false;
    };
    if (const char *failed_call = prepare_launch(command, tag, launch))
        return not_run(failed_call, errno);
    // No handler of the daemon's may run in the child before its signals
    // are set back to their defaults.
    sigset_t all_signals, daemon_mask;
    (void)sigfillset(&all_signals);   // fails only for a null set
    // pthread_sigmask returns its error; it does not set errno.
    if (const int error = pthread_sigmask(SIG_SETMASK, &all_signals, &daemon_mask); error != 0)
        return not_run("pthread_sigmask", error);
    pid_t pid = fork();
    if (pid == 0)
        exec_shell(launch);
    const int fork_error = errno;
    (void)pthread_sigmask(SIG_SETMASK, &daemon_mask, nullptr);
    (void)close(launch.failure_pipe[1]);
    launch.failure_pipe[1] = -1;
    if (pid == -1)
        return not_run("fork", fork_error);
    // Also here, so that the group exists before any kill; EACCES: the child
    // has already run exec, after its own setpgid.
    if (setpgid(pid, pid) == -1 && errno != EACCES)
        report(ReportKind::failure, "Can't set process group of child: %s\n", std::strerror(errno));
    running.pid = pid;
    running.started_ns = board().monotonic_ns();
    std::snprintf(running.tag_key, sizeof running.tag_key, "%s", tag.tag_key);
    // The child that could not run the shell exits at once, and is reaped as
    // any command that ended.
    ChildFailure failure;
    if (child_failed(launch.failure_pipe[0], failure)) {
        report_not_run(command, tag, step_name(failure.step), failure.error);
        running.shell_never_ran = true;
    }
    close_launch(launch);
    return true;
}

namespace {

// command_ended, with how the command ended once it is done with.
bool look_at(RunningCommand &running, CommandOutcome &outcome)
{
    int status;
    pid_t ended = wait_shell(running.pid, &status, WNOHANG);
    if (ended == running.pid) {
        report_outcome(running, status);
        if (WIFSIGNALED(status))
            outcome = {TagOutcome::signalled, WTERMSIG(status)};
        else
            outcome = {TagOutcome::exited, WEXITSTATUS(status)};
        return true;
    }
    if (ended == -1) {
        report(ReportKind::failure, "Can't wait for child process: %s\n", std::strerror(errno));
        outcome = {TagOutcome::not_run, 0};
        return true;
    }
    return false;
}

} // namespace

bool command_ended(RunningCommand &running)
{
    CommandOutcome outcome;
    return look_at(running, outcome);
}

bool kill_command(RunningCommand &running)
{
    if (!kill_group(running))
        return false;
    reap(running);
    report(ReportKind::journal_failure, "Command of %s killed at the time limit\n", subject_of(running).text);
    if (!is_hook(running))
        report(ReportKind::debug_trace, "Killed\n");
    return true;
}

CommandOutcome run_command(const char *command, const Tag &tag)
{
    CommandOutcome outcome;
    RunningCommand running;
    if (!start_command(command, tag, running))
        return outcome;
    waited_command = &running;
    bool ended = false;
    for (int polls = command_poll_limit; polls > 0 && !ended; --polls) {
        board().idle_sleep_us(COMMAND_POLL_US);
        end_if_stopped();
        tend_hooks();
        ended = look_at(running, outcome);
    }
    if (!ended) {
        kill_command(running);
        outcome = {TagOutcome::killed, 0};
    }
    waited_command = nullptr;
    return outcome;
}

void start_hook(const char *setting_key, const char *command, const Tag &tag)
{
    if (command[0] == '\0')
        return;
    RunningCommand hook;
    std::snprintf(hook.setting_name, sizeof hook.setting_name, "%.*s",
                  static_cast<int>(std::strcspn(setting_key, "=")), setting_key);
    std::snprintf(hook.tag_key, sizeof hook.tag_key, "%s", tag.tag_key);
    tend_hooks();
    for (RunningCommand &place : hooks)
        if (place.pid == -1) {
            if (start_command(command, tag, hook))
                place = hook;
            return;
        }
    report(ReportKind::journal_failure, "Command of %s not run: %d commands still running\n", subject_of(hook).text,
           MAX_HOOKS);
}

void tend_hooks()
{
    for (RunningCommand &hook : hooks) {
        if (hook.pid == -1)
            continue;
        if (command_ended(hook)) {
            hook = RunningCommand{};
        } else if (board().monotonic_ns() - hook.started_ns >= time_limit_ns() && kill_command(hook)) {
            hook = RunningCommand{};
        }
    }
}

void end_all_commands()
{
    RunningCommand *running[MAX_HOOKS + 1];
    int count = 0;
    if (waited_command != nullptr)
        running[count++] = waited_command;
    for (RunningCommand &hook : hooks)
        if (hook.pid != -1)
            running[count++] = &hook;
    // Every group first, so that no command runs on while another is reaped;
    // then the shells, each of them dead or about to be.
    bool killed[MAX_HOOKS + 1];
    for (int i = 0; i < count; ++i)
        killed[i] = kill_group(*running[i]);
    for (int i = 0; i < count; ++i)
        if (killed[i])
            reap(*running[i]);
    for (RunningCommand &hook : hooks)
        hook = RunningCommand{};
    waited_command = nullptr;
}

void set_command_poll_limit(int polls)
{
    command_poll_limit = polls;
}

void set_shell_path(const char *path)
{
    shell_path = path;
}

void set_signal_sender(int (*sender)(pid_t, int))
{
    send_signal = sender;
}
