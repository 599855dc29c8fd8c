// A connection's I/O that plays back a client's bytes from memory and keeps
// the answers, so the connection code runs with no network at all. It can
// also fail a write, or reset the connection, when the answers reach a
// given byte, and it tells how the connection was ended.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "http/types.hpp"
#include "os/socket.hpp"

namespace calvezur::test {

class MemoryStream {
public:
    // What a read gets once every byte has been handed out: the client
    // closed its side, or it sent all and waits, so the read deadline passes.
    enum class InputEnd { eof, deadline };

    // How the connection was ended, as its client would tell.
    enum class Ending {
        open,             // not closed (yet)
        graceful,         // sending shut down, then the linger, then closed
        afterFailedRead,  // closed once a read failed: the end of input, the deadline, a reset
        abrupt,           // closed with neither: after a failed write, or an answer too late
    };

    // The client's bytes, then the end. No read crosses a position in
    // `cuts` (ascending), so each cut is a place where the bytes arrive split.
    void play(std::string_view input, std::vector<std::size_t> cuts = {},
              InputEnd end = InputEnd::eof) {
        input_ = input;
        offset_ = 0;
        cuts_ = std::move(cuts);
        nextCut_ = 0;
        end_ = end;
        endReached_ = false;
    }

    // Ending sending counts as one more byte after the last answer, so a
    // fault at the end of the answers meets the linger.
    //
    // The write that would send answer byte `at` sends the bytes before it
    // and fails with `error` (by default the write deadline). Only that write
    // fails, as with Beast's test stream: whatever the connection writes
    // after it shows in answered().
    void failWriteAt(std::size_t at,
                     boost::system::error_code error = boost::asio::error::timed_out) {
        failAt_ = at;
        failure_ = error;
    }
    // Once the answers reach byte `at`, the client has reset the connection:
    // the write that would send that byte sends those before it, and it and
    // every later read and write fail with connection_reset.
    void resetAt(std::size_t at) { resetAt_ = at; }

    const std::string& answered() const { return output_; }
    // How much had been answered when a read first found every input byte
    // handed out; all of it while no read has.
    std::size_t answeredBeforeTheEnd() const {
        return endReached_ ? answeredAtEnd_ : output_.size();
    }
    Ending ending() const { return ending_; }

    os::Transfer readSome(char* data, std::size_t size, http::Clock::time_point deadline) {
        lastReadFailed_ = true;
        if (reset_) {
            return {0, boost::asio::error::connection_reset};
        }
        if (http::Clock::now() >= deadline) {
            return {0, boost::asio::error::timed_out};
        }
        while (nextCut_ < cuts_.size() && cuts_[nextCut_] <= offset_) ++nextCut_;
        std::size_t room = size;
        if (nextCut_ < cuts_.size()) room = std::min(room, cuts_[nextCut_] - offset_);
        const std::size_t n = std::min(room, input_.size());
        std::copy_n(input_.data(), n, data);
        input_.remove_prefix(n);
        offset_ += n;
        if (n == 0 && room > 0) {
            if (!endReached_) {
                endReached_ = true;
                answeredAtEnd_ = output_.size();
            }
            if (end_ == InputEnd::deadline) {
                return {0, boost::asio::error::timed_out};
            }
            return {0, boost::asio::error::eof};
        }
        lastReadFailed_ = false;
        return {n, {}};
    }

    os::Transfer writeAll(std::string_view bytes, http::Clock::time_point deadline) {
        lastReadFailed_ = false;
        if (reset_) {
            return {0, boost::asio::error::connection_reset};
        }
        if (http::Clock::now() >= deadline) {
            return {0, boost::asio::error::timed_out};
        }
        const std::size_t at = output_.size();
        const std::size_t stop = std::min(failAt_, resetAt_);
        if (stop >= at + bytes.size()) {
            output_ += bytes;
            return {bytes.size(), {}};
        }
        output_ += bytes.substr(0, stop - at);
        if (stop == resetAt_) {
            reset_ = true;
            return {stop - at, boost::asio::error::connection_reset};
        }
        failAt_ = noFailure;
        return {stop - at, failure_};
    }

    // Ends sending, then reads and drops until a read fails or `linger` has
    // passed, as the socket's does. Like the socket's, it goes on whether or
    // not ending sending failed.
    void closeGracefully(http::Clock::duration linger) {
        if (resetAt_ <= output_.size()) {
            reset_ = true;
        } else if (failAt_ <= output_.size()) {
            failAt_ = noFailure;
        }
        sendingEnded_ = true;
        const auto until = http::Clock::now() + linger;
        std::array<char, 4096> scratch;
        while (!readSome(scratch.data(), scratch.size(), until).error) {
        }
        close();
    }

    void close() {
        if (ending_ != Ending::open) {
            return;
        }
        ending_ = sendingEnded_     ? Ending::graceful
                  : lastReadFailed_ ? Ending::afterFailedRead
                                    : Ending::abrupt;
    }

private:
    static constexpr std::size_t noFailure = std::numeric_limits<std::size_t>::max();

    std::string_view input_;
    std::size_t offset_ = 0;  // bytes handed out so far
    std::vector<std::size_t> cuts_;
    std::size_t nextCut_ = 0;
    InputEnd end_ = InputEnd::eof;
    bool endReached_ = false;
    std::size_t answeredAtEnd_ = 0;
    std::string output_;

    std::size_t failAt_ = noFailure;
    boost::system::error_code failure_;
    std::size_t resetAt_ = noFailure;
    bool reset_ = false;
    bool sendingEnded_ = false;
    bool lastReadFailed_ = false;
    Ending ending_ = Ending::open;
};

}  // namespace calvezur::test
