// What every black-box test shares: how to start the bridge under test, how
// to speak to it, and a fixture with one bridge running.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/blackbox/bridge_process.hpp"
#include "tests/support/raw_client.hpp"

namespace calvezur::blackbox {

constexpr std::uint16_t bridgePort = 17853;
constexpr std::string_view bridgeHost = "127.0.0.1:17853";
// The build settings the bridge under test was configured with.
constexpr std::string_view allowedOrigin = CALVEZUR_EXPECTED_ORIGIN;
constexpr std::string_view expectedPrinterAddress = CALVEZUR_EXPECTED_PRINTER_ADDRESS;

constexpr std::string_view failedStartLine =
    "No se pudo iniciar. Revisa si Calvezur ya esta abierto. Pulsa Enter.\n";

// The argv that starts the bridge: CALVEZUR_BRIDGE_COMMAND split at white
// space (say "wine /path/calvezur.exe"), else the executable built with the
// tests.
std::vector<std::string> bridgeCommand();
// How long a start may take before its first lines are due:
// CALVEZUR_START_TIMEOUT_MS, else 5 s; Wine needs more on a cold prefix.
std::chrono::milliseconds startTimeout();

std::unique_ptr<BridgeProcess> startBridge(Input input = Input::open);

struct Header {
    std::string name;
    std::string value;
};

// One HTTP/1.1 request. Host is the bridge's unless `headers` holds one;
// Content-Length is added for a POST or a body.
std::string httpRequest(std::string_view method, std::string_view path,
                        const std::vector<Header>& headers, std::string_view body = {});

// Names each case of a parameterised test after its `label`.
struct ByLabel {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& param) const {
        return param.param.label;
    }
};

// Shows a labelled case by its label, so ctest's test names stay readable.
template <class Case>
requires requires(const Case& c) {
    c.label;
}
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.label;
}

// The pairing code from the banner's second line, "" when it has none.
std::string pairingCodeOf(std::string_view codeLine);

// One bridge, started and past its banner, for the test's whole run; ends
// with a check that it wrote nothing on standard error.
class RunningBridge : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Origin and pairing code: what lets a request through the gate.
    std::vector<Header> gateHeaders() const;
    std::optional<test::Reply> send(const std::string& request,
                                    std::chrono::milliseconds timeout = 5s) const;

    std::unique_ptr<BridgeProcess> bridge_;
    std::vector<std::string> banner_;  // the first three lines, line feeds kept
    std::string code_;
};

}  // namespace calvezur::blackbox
