#include <array>
#include <ctime>
#include <string>
#include <utility>

#include "os/console.hpp"
#include "os/dial.hpp"
#include "relay/relay.hpp"

namespace calvezur {
namespace {

constexpr std::string_view noConnectionLine = "Sin conexion. Revisa la Jaltech y el cable.";
constexpr std::string_view uncertainLine = "Envio incierto. Verifica el papel.";

std::string sentLine(std::string_view jobId) {
    const std::tm now = os::localTime(std::time(nullptr));
    std::array<char, 16> clock{};
    const std::size_t n = std::strftime(clock.data(), clock.size(), "%H:%M:%S", &now);
    std::string line(clock.data(), n);
    line += " Enviado ";
    line += jobId;
    line += " - verifica el papel.";
    return line;
}

class TcpPrinterConnection final : public PrinterConnection {
public:
    explicit TcpPrinterConnection(os::Socket socket) : socket_(std::move(socket)) {}

    PrinterWrite write(std::string_view bytes,
                       std::chrono::steady_clock::time_point deadline) override {
        const auto written = socket_.writeAll(bytes, deadline);
        written_ += written.bytes;
        return {written.bytes, written.error};
    }
    boost::system::error_code awaitAcknowledged(
        std::chrono::steady_clock::time_point deadline) override {
        return socket_.awaitAcknowledged(written_, deadline);
    }
    void closeInOrder(std::chrono::steady_clock::time_point deadline) override {
        socket_.closeGracefully(deadline - std::chrono::steady_clock::now());
    }
    void closeAbortively() override { socket_.closeAbortively(); }

private:
    os::Socket socket_;
    std::size_t written_ = 0;  // since the connect, which the acknowledgements count from
};

}  // namespace

boost::system::result<std::unique_ptr<PrinterConnection>> dialTcp(
    std::string_view address, std::chrono::steady_clock::duration timeout) {
    const auto endpoint = os::parseIpv4Endpoint(address);
    if (!endpoint) {
        return endpoint.error();
    }
    auto socket = os::dial(*endpoint, timeout);
    if (!socket) {
        return socket.error();
    }
    return tcpPrinterConnection(std::move(*socket));
}

std::unique_ptr<PrinterConnection> tcpPrinterConnection(os::Socket socket) {
    return std::make_unique<TcpPrinterConnection>(std::move(socket));
}

unsigned statusOf(DeliveryOutcome outcome) {
    switch (outcome) {
    case DeliveryOutcome::duplicate: return 409;
    case DeliveryOutcome::noConnection: return 503;
    case DeliveryOutcome::uncertain: return 502;
    case DeliveryOutcome::sent: return 204;
    }
    return 500;
}

DeliveryOutcome deliverJob(const AdmittedJob& job, std::mutex& sentJobsLock, SentJobs& sentJobs,
                           const PrinterLink& printer) {
    const std::lock_guard lock(sentJobsLock);
    if (sentJobs.contains(job.jobId)) {
        return DeliveryOutcome::duplicate;
    }
    // The connection is declared after the lock, so it is closed before the
    // lock is released on every path.
    auto connection = printer.dial(printer.printerAddress, printer.dialTimeout);
    if (!connection) {
        os::writeLine(printer.console, noConnectionLine);
        return DeliveryOutcome::noConnection;
    }
    // Recorded before the first byte: from here on the job may have printed,
    // and a retry must never print it twice.
    sentJobs.insert(job.jobId);
    const auto deadline = std::chrono::steady_clock::now() + printer.writeTimeout;
    const auto written = (*connection)->write(job.body, deadline);
    bool sent = !written.error && written.bytes == job.body.size();
    // Written is not sent: the write ends once the bytes are in this
    // computer's send buffer, which holds a whole ticket, so the job counts
    // as sent only once the printer has acknowledged it, within the same
    // deadline.
    if (sent) {
        sent = !(*connection)->awaitAcknowledged(deadline);
    }
    DeliveryOutcome outcome = DeliveryOutcome::sent;
    if (!sent) {
        os::writeLine(printer.console, uncertainLine);
        outcome = DeliveryOutcome::uncertain;
    } else {
        os::writeLine(printer.console, sentLine(job.jobId));
    }
    // An ordinary close after an uncertain job would leave the rest of it
    // queued here, and the system would go on offering it to the printer:
    // the whole ticket could still come out once the paper is back, after
    // the staff were told to look and print it again. So the job ends here,
    // with a reset; only what the printer had taken may still print.
    if (outcome == DeliveryOutcome::sent) {
        (*connection)->closeInOrder(std::chrono::steady_clock::now() + printer.closeTimeout);
    } else {
        (*connection)->closeAbortively();
    }
    return outcome;
}

}  // namespace calvezur
