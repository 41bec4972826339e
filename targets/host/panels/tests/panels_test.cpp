// The host panels as the programs around them use them, up to the end of the process.
#include "panels.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/wait.h"

namespace {

using namespace std::chrono_literals;

// Whether the thread sleeps in the kernel (state S in /proc).
bool thread_sleeps(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A viewer's long poll still waits for a change while the program ends: the static objects go, the panels must
// stay usable, and the end must not wait for the poll.
TEST(Panels, ProgramEndsCleanlyWhileAThreadWaitsForAChange) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if(pid == 0) {
        static std::atomic<pid_t> waiter{0};
        std::thread([] {
            waiter = gettid();
            for(;;) panels_wait_change(panels_get_change_count(), 600000);
        }).detach();
        const bool waiting = zuvotest::wait_until([] { return waiter != 0 && thread_sleeps(waiter); }, 30s, 1ms);
        std::exit(waiting ? 0 : 3);
    }
    int status = 0;
    const bool ended = zuvotest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s, 10ms);
    if(!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the program did not end while a thread waited for the panels";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
