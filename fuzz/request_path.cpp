// Raw client bytes through the whole request path: the HTTP layer, the gate,
// admission and delivery, with the printer an in-memory sink.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "gate/gate.hpp"
#include "http/connection.hpp"
#include "tests/support/memory_stream.hpp"

namespace calvezur::fuzz {
namespace {

using namespace std::chrono_literals;

// The pairing code the seed requests carry.
constexpr const char* fuzzCode = "123456";

// A printer that takes every byte, takes some, or fails at once, as the
// input's length decides, so each delivery outcome is reached.
class MemoryPrinter final : public PrinterConnection {
public:
    explicit MemoryPrinter(std::size_t takes) : takes_(takes) {}
    PrinterWrite write(std::string_view bytes, std::chrono::steady_clock::time_point) override {
        const std::size_t n = std::min(bytes.size(), takes_);
        received_.append(bytes.substr(0, n));
        if (n < bytes.size()) {
            return {n, boost::asio::error::connection_reset};
        }
        return {n, {}};
    }
    boost::system::error_code awaitAcknowledged(std::chrono::steady_clock::time_point) override {
        return {};
    }
    void closeInOrder(std::chrono::steady_clock::time_point) override {}
    void closeAbortively() override {}

private:
    std::size_t takes_;
    std::string received_;
};

struct Bridge {
    std::mutex sentJobsLock;
    SentJobs sentJobs;
    std::size_t printerTakes = 0;
    bool printerUp = true;
    http::ServerSettings settings;

    Bridge() {
        PrinterLink printer;
        printer.console = std::fopen("/dev/null", "w");
        printer.dial = [this](std::string_view, std::chrono::steady_clock::duration)
            -> boost::system::result<std::unique_ptr<PrinterConnection>> {
            if (!printerUp) {
                return boost::asio::error::connection_refused;
            }
            return std::unique_ptr<PrinterConnection>(
                std::make_unique<MemoryPrinter>(printerTakes));
        };
        settings = {bridge(fuzzCode, sentJobsLock, sentJobs, std::move(printer)), 8s, 20s};
    }
};

}  // namespace
}  // namespace calvezur::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace calvezur;
    static auto* state = new fuzz::Bridge;
    // Every input is a fresh run of the bridge, with its own printer mood and
    // its own way of splitting the bytes into reads.
    state->sentJobs.clear();
    state->printerUp = size % 5 != 0;
    state->printerTakes = size % 3 == 0 ? size / 2 : SIZE_MAX;

    // Reads of varied sizes, from one byte up, so a request is cut at
    // changing places; the same input is always cut the same way.
    std::minstd_rand cutter(static_cast<std::uint32_t>(size) + 1);
    const std::size_t widest = 1 + size % 17 * 61;
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at < size;) {
        at += 1 + cutter() % widest;
        cuts.push_back(at);
    }
    http::detail::BasicConnection<test::MemoryStream> connection(state->settings);
    connection.io().play(std::string_view(reinterpret_cast<const char*>(data), size),
                         std::move(cuts));
    connection.serve(http::Clock::now());
    return 0;
}
