// Calvezur: a local print bridge between a shop's ordering page and its
// network receipt printer.
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "app/process.hpp"
#include "gate/gate.hpp"
#include "http/server.hpp"
#include "os/console.hpp"
#include "os/dial.hpp"
#include "os/listener.hpp"
#include "os/socket.hpp"
#include "relay/relay.hpp"
#include "settings/settings.hpp"

namespace {

using calvezur::BridgeSettings;

constexpr std::string_view failedStartLine =
    "No se pudo iniciar. Revisa si Calvezur ya esta abierto. Pulsa Enter.";

// Where the system does not show what the printer acknowledged, a job counts
// as sent once it has been written, as it did before the bridge waited.
constexpr std::string_view unacknowledgedLine =
    "delivery: this system does not show what the printer acknowledged; a job counts as sent once "
    "written";
// Where the kernel refuses the acknowledgement time-stamps, the wait looks at
// the unacknowledged bytes in pauses instead, which costs a fast printer time.
constexpr std::string_view polledInsteadLine =
    "delivery: this system gives no acknowledgement time-stamps; the wait for the printer looks "
    "at its unacknowledged bytes in pauses";

// The three banner lines, the last without its line feed: writeLine adds it.
std::string banner(std::string_view pairingCode) {
    std::string text = "CALVEZUR - Jaltech ";
    text += BridgeSettings::printerAddress;
    text += "\nCodigo para la pestana Impresoras: ";
    text += pairingCode;
    text += "\nPuedes minimizar esta ventana. Cierrala para detener la conexion.";
    return text;
}

// Waits for Enter: stops at the first line feed, the end of input, a read
// error or the first character that is not white space.
void waitForEnter() {
    for (;;) {
        const int c = std::getchar();
        if (c == EOF || c == '\n' ||
            !(c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f')) {
            return;
        }
    }
}

}  // namespace

int main() {
    // Nothing is bound or drawn yet, so stopping here, as a failed draw of
    // the code does, leaves nothing behind.
    if (const auto error = calvezur::app::restrictDllSearch()) {
        const std::string line =
            "No se pudo limitar la carga de DLL a System32: " + error.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 2;
    }
    const std::string pairingCode = calvezur::drawPairingCode();
    calvezur::app::prepareProcess();

    auto listener = calvezur::os::Listener::bind(
        *calvezur::os::parseIpv4Endpoint(BridgeSettings::listenAddress));
    if (!listener) {
        calvezur::os::writeLine(stdout, failedStartLine);
        waitForEnter();
        return 0;
    }

    calvezur::os::writeLine(stdout, banner(pairingCode));
    switch (calvezur::os::ackWatching()) {
    case calvezur::os::AckWatching::unseen:
        calvezur::os::writeLine(stderr, unacknowledgedLine);
        break;
    case calvezur::os::AckWatching::polledInstead:
        calvezur::os::writeLine(stderr, polledInsteadLine);
        break;
    case calvezur::os::AckWatching::signalled:
    case calvezur::os::AckWatching::polled: break;
    }

    std::mutex sentJobsLock;  // guards sentJobs and the printer link
    calvezur::SentJobs sentJobs;
    const calvezur::http::ServerSettings server{
        calvezur::bridge(pairingCode, sentJobsLock, sentJobs, calvezur::PrinterLink{}),
        BridgeSettings::serverReadTimeout, BridgeSettings::serverWriteTimeout};
    const auto error = calvezur::http::serve(std::move(*listener), server);
    calvezur::os::writeLine(stdout, error.message());
    return 0;
}
