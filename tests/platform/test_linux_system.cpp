// The machine's sleeps: a signal that only interrupts one leaves the rest to
// be slept; a daemon being stopped idles no more, while the driver's sleeps
// keep their length (it relies on its polls and guard times).  Each case
// runs in a child of its own, since a stop is for good; a sleep that never
// ends is ended by the child's guard.

#include "board.h"
#include "row_name.h"
#include "system.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

constexpr unsigned CHILD_GUARD_S = 120;
constexpr uint32_t TEN_MINUTES_US = 600'000'000;
constexpr uint32_t SHORT_SLEEP_US = 50'000;

extern "C" void stop_sleeping(int)
{
    interrupt_sleeps();
}

extern "C" void just_interrupt(int) {}

// Runs body in a child under the guard; the child's exit status.
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(CHILD_GUARD_S);
        _exit(body());
    }
    int status = -1;
    if (pid == -1 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a child whose main thread gets signal_number every
// millisecond from another thread while body runs; the child's exit status.
int with_signals(int signal_number, void (*handler)(int), int (*body)())
{
    return in_child([=] {
        struct sigaction action = {};
        action.sa_handler = handler;
        if (sigemptyset(&action.sa_mask) != 0 || sigaction(signal_number, &action, nullptr) != 0)
            return 126;
        std::atomic<bool> done{false};
        const pthread_t sleeper = pthread_self();
        std::thread signaller([&] {
            while (!done) {
                pthread_kill(sleeper, signal_number);
                usleep(1000);
            }
        });
        const int status = body();
        done = true;
        signaller.join();
        return status;
    });
}

// Signals every millisecond: SIGUSR1, which only interrupts, or the stop.
struct SignalCase {
    const char *name;
    int signal_number;
    void (*handler)(int);
};

class DriverSleep : public testing::TestWithParam<SignalCase> {};

TEST_P(DriverSleep, LastsItsWholeLength)
{
    const SignalCase &c = GetParam();
    EXPECT_EQ(with_signals(c.signal_number, c.handler, [] {
                  LinuxSystem system;
                  for (int sleeps = 0; sleeps < 2; ++sleeps) {
                      const auto start = std::chrono::steady_clock::now();
                      system.sleep_us(SHORT_SLEEP_US);
                      const auto slept = std::chrono::steady_clock::now() - start;
                      if (slept < std::chrono::microseconds(SHORT_SLEEP_US))
                          return 1 + sleeps;
                  }
                  return 0;
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(LinuxSystem, DriverSleep,
                         testing::Values(SignalCase{"interrupted", SIGUSR1, just_interrupt},
                                         SignalCase{"stopped", SIGTERM, stop_sleeping}),
                         row_name);

TEST(LinuxSystem, ASignalLeavesTheRestOfTheIdleSleepToBeSlept)
{
    EXPECT_EQ(with_signals(SIGUSR1, just_interrupt, [] {
                  const auto start = std::chrono::steady_clock::now();
                  LinuxSystem().idle_sleep_us(SHORT_SLEEP_US);
                  const auto slept = std::chrono::steady_clock::now() - start;
                  return slept >= std::chrono::microseconds(SHORT_SLEEP_US) ? 0 : 1;
              }),
              0);
}

// The first signal stops the daemon: the idle sleep ends, and the next ends
// at once.
TEST(LinuxSystem, ADaemonBeingStoppedIdlesNoMore)
{
    EXPECT_EQ(with_signals(SIGTERM, stop_sleeping, [] {
                  LinuxSystem system;
                  system.idle_sleep_us(TEN_MINUTES_US);
                  system.idle_sleep_us(TEN_MINUTES_US);
                  return sleeps_interrupted() ? 0 : 1;
              }),
              0);
}

// A stop that the sleeper could not see before its sleep began (it came just
// after the look, or its handler ran on another thread) ends the sleep still.
TEST(LinuxSystem, AStopAfterTheSleepBeganEndsIt)
{
    EXPECT_EQ(in_child([] {
                  if (!arm_sleep_interrupts())
                      return 126;
                  std::thread stopper([] {
                      usleep(1000);
                      interrupt_sleeps();
                  });
                  LinuxSystem().idle_sleep_us(TEN_MINUTES_US);
                  stopper.join();
                  return sleeps_interrupted() ? 0 : 1;
              }),
              0);
}

} // namespace
