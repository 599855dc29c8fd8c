// The print relay: admission of a print job and its delivery to the printer,
// at most once per job id in a run and one job at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "http/message.hpp"
#include "os/socket.hpp"
#include "settings/settings.hpp"

namespace calvezur {

// The ids of the jobs already handed to the printer in this run.
using SentJobs = std::unordered_set<std::string>;

// How much of a job one write handed to the printer, and why not all of it.
struct PrinterWrite {
    std::size_t bytes = 0;
    boost::system::error_code error;
};

// One open connection to the printer: written once, waited on, then closed.
class PrinterConnection {
public:
    virtual ~PrinterConnection() = default;
    // Hands over all of `bytes` unless an error occurs or `deadline` passes.
    virtual PrinterWrite write(std::string_view bytes,
                               std::chrono::steady_clock::time_point deadline) = 0;
    // After a whole write: waits until the printer has acknowledged every
    // byte of it; an error once `deadline` passes or the connection ends first.
    virtual boost::system::error_code awaitAcknowledged(
        std::chrono::steady_clock::time_point deadline) = 0;
    // After a job the printer has acknowledged: ends sending, then reads and
    // drops what the printer sends until it closes or `deadline` passes, and
    // closes, so that unread bytes never turn the close into a reset.
    virtual void closeInOrder(std::chrono::steady_clock::time_point deadline) = 0;
    // After an uncertain job: resets the connection and closes, so that no
    // rest of the job stays queued in this computer to reach the printer later.
    virtual void closeAbortively() = 0;
};

// Opens a connection to the printer at `address` within `timeout`.
using PrinterDialer = std::function<boost::system::result<std::unique_ptr<PrinterConnection>>(
    std::string_view address, std::chrono::steady_clock::duration timeout)>;

// The printer over TCP, as the shop has it.
boost::system::result<std::unique_ptr<PrinterConnection>> dialTcp(
    std::string_view address, std::chrono::steady_clock::duration timeout);
// The printer over a TCP connection already made: for a dialer that readies
// the socket first (a test that needs a small send buffer).
std::unique_ptr<PrinterConnection> tcpPrinterConnection(os::Socket socket);

// Where and how deliveries reach the printer.
struct PrinterLink {
    std::string printerAddress{BridgeSettings::printerAddress};
    std::chrono::steady_clock::duration dialTimeout = BridgeSettings::printerDialTimeout;
    std::chrono::steady_clock::duration writeTimeout = BridgeSettings::printerWriteTimeout;
    std::chrono::steady_clock::duration closeTimeout = BridgeSettings::printerCloseTimeout;
    std::FILE* console = stdout;  // the delivery lines go here
    PrinterDialer dial = dialTcp;
};

// A well-formed print job, passed from admission to delivery.
struct AdmittedJob {
    std::string jobId;
    std::string body;  // the exact bytes received
};

enum class DeliveryOutcome {
    duplicate,     // 409: the id was already sent in this run
    noConnection,  // 503: the printer accepted no connection; the id may be sent again
    uncertain,     // 502: the write failed, was short or was not acknowledged; the id is spent
    sent,          // 204: the printer acknowledged every byte
};

unsigned statusOf(DeliveryOutcome outcome);

// True when `text` is a job id: 1 to 90 characters from a-z, 0-9 and '-'.
constexpr bool isJobId(std::string_view text) {
    if (text.empty() || text.size() > 90) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
            return false;
        }
    }
    return true;
}

// Judges a request that passed the gate and answers it: 400 for anything but
// a well-formed job, else the status of its delivery.
void admitJob(http::Request& request, http::Response& response, std::mutex& sentJobsLock,
              SentJobs& sentJobs, const PrinterLink& printer);

// Hands one job to the printer. `sentJobsLock` guards `sentJobs` and the
// printer link: it is held from the look-up until the printer connection has
// been closed, so deliveries run strictly one after another.
DeliveryOutcome deliverJob(const AdmittedJob& job, std::mutex& sentJobsLock, SentJobs& sentJobs,
                           const PrinterLink& printer);

}  // namespace calvezur
