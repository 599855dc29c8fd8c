// The bridge as a child process with its three standard streams on pipes, so
// a test sees exactly the bytes it writes and can feed its console input.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace calvezur::blackbox {

using namespace std::chrono_literals;

// What the child gets as standard input.
enum class Input {
    open,        // a pipe the test writes to and closes
    closed,      // a pipe whose writing end closed before the start: at its end at once
    unreadable,  // the writing end of a pipe: every read fails
};

class BridgeProcess {
public:
    // Starts argv[0] (looked up in PATH when it has no slash) with `argv`.
    // Throws std::runtime_error when it cannot be started.
    explicit BridgeProcess(const std::vector<std::string>& argv, Input input = Input::open);
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;
    // Kills the child if it still runs, so no test leaves a bridge behind.
    ~BridgeProcess();

    pid_t pid() const { return pid_; }

    // The next standard output line with its line feed; nullopt when none is
    // whole by `timeout` or output ended first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Everything on standard output not yet returned, read until it ends or
    // `timeout` passes (a grandchild such as wineserver may hold it open).
    std::string readRestOfOutput(std::chrono::milliseconds timeout = 2s);
    // The same for standard error: what has been read so far plus the rest.
    std::string readRestOfErrors(std::chrono::milliseconds timeout = 2s);

    // Writes to standard input; false once the child no longer reads it.
    bool writeInput(std::string_view bytes);
    void closeInput();

    // The wait status once the child has ended, nullopt if it still runs
    // after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    // Ends the child with SIGKILL and reaps it; the status it ended with.
    int kill();

private:
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputPending_;
    std::string errorsPending_;
};

// Text for a wait status, for failure messages.
std::string describeStatus(int status);

// True when the status says the process called exit(0) or returned 0.
bool exitedWithZero(int status);

}  // namespace calvezur::blackbox
