/*
 * Spawns a command with pipes as its standard streams, reads its output against deadlines and
 * reaps it. Both output streams go through receiveMore, which appends raw bytes to a pending
 * buffer; readLine cuts lines off its front and drain empties it, so calls can be mixed without
 * losing bytes. waitForExit and kill keep the wait status in status_ and answer from it
 * afterwards. The calling process must ignore SIGPIPE, or writing to an ended child kills it.
 */
#include "tests/blackbox/bridge_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace calvezur::blackbox {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

// Close-on-exec on both ends, so neither this process's other children (a
// second bridge, say) nor the bridge itself keep a stray copy open; the dup2
// in the child's file actions clears the flag on the end the child uses.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    return {fds[0], fds[1]};
}

// Resetting to -1 makes a second close harmless; the old number could by then belong to another
// open file.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends what arrives on `fd` to `pending` once; false at the end of the
// stream or when `until` passes first.
bool receiveMore(int fd, std::string& pending, Clock::time_point until) {
    if (fd < 0) return false;
    for (;;) {
        // Worked out anew on every round, so a signal that interrupts poll cannot stretch the
        // deadline. The cast drops fractions: with 0.9 ms left the count is 0 and the time is up.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[4096];
        // A hang-up wakes poll too; read then hands over what is still in the pipe and returns 0
        // once that is used up.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// One deadline covers all the reads together. The swap leaves `pending` empty, so the same bytes
// are not returned twice.
std::string drain(int fd, std::string& pending, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (receiveMore(fd, pending, until)) {
    }
    std::string all;
    all.swap(pending);
    return all;
}

}  // namespace

BridgeProcess::BridgeProcess(const std::vector<std::string>& argv, Input input) {
    if (argv.empty()) throw std::runtime_error("no command to start the bridge");
    Pipe in = makePipe();
    Pipe out = makePipe();
    Pipe err = makePipe();
    if (input == Input::closed) closeFd(in.write);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading from a pipe's writing end fails with EBADF, which is how the unreadable case gets
    // its error instead of an end of input.
    posix_spawn_file_actions_adddup2(&actions, input == Input::unreadable ? in.write : in.read,
                                     STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);

    // The test ignores SIGPIPE for its own writes; the child gets the default
    // back, as it would from a console.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // posix_spawnp returns the error number itself, hence strerror(failed) below and not errno.
    const int failed = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    // The child's ends must be closed here: a writing end kept open would hold off the end of
    // output, and a reading end kept open would let writeInput succeed after the child has gone.
    closeFd(in.read);
    ::close(out.write);
    ::close(err.write);
    if (input == Input::unreadable) closeFd(in.write);
    input_ = in.write;
    output_ = out.read;
    errors_ = err.read;
    // No destructor runs when a constructor throws, so the pipes are closed by hand.
    if (failed != 0) {
        pid_ = -1;
        closeFd(input_);
        closeFd(output_);
        closeFd(errors_);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
    }
}

BridgeProcess::~BridgeProcess() {
    kill();
    closeFd(input_);
    closeFd(output_);
    closeFd(errors_);
}

std::optional<std::string> BridgeProcess::readLine(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before reading, since one read may bring several lines: from
        // "a\nb" this returns "a\n" and keeps "b". An unfinished line stays pending for the next
        // call when time runs out.
        const auto end = outputPending_.find('\n');
        if (end != std::string::npos) {
            std::string line = outputPending_.substr(0, end + 1);
            outputPending_.erase(0, end + 1);
            return line;
        }
        if (!receiveMore(output_, outputPending_, until)) return std::nullopt;
    }
}

std::string BridgeProcess::readRestOfOutput(std::chrono::milliseconds timeout) {
    return drain(output_, outputPending_, timeout);
}

std::string BridgeProcess::readRestOfErrors(std::chrono::milliseconds timeout) {
    return drain(errors_, errorsPending_, timeout);
}

// A pipe may take only part of the bytes, so the rest is offered again. There is no time limit: a
// full pipe blocks until the child reads or ends.
bool BridgeProcess::writeInput(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(input_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void BridgeProcess::closeInput() {
    closeFd(input_);
}

std::optional<int> BridgeProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ < 0) return std::nullopt;
    const auto until = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // waitpid has no time-out of its own, so it is polled every 10 ms. The deadline is checked
        // after it, so even a zero timeout looks once.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status_;
        }
        if (done < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

int BridgeProcess::kill() {
    // Once reaped, the pid may belong to another process and must not be signalled. A child that
    // ended by itself but is not yet reaped keeps its own status; SIGKILL no longer changes it.
    if (status_ || pid_ < 0) return status_.value_or(0);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
}

// A child ended by kill() gives "killed by signal 9"; one that called exit(3) gives "exited with
// status 3".
std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

bool exitedWithZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace calvezur::blackbox
