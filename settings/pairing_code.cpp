#include "settings/settings.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace calvezur {
namespace {

// 2^20 = 1048576 is the smallest power of two above 999999, so a draw is
// kept with probability 0.95 and the expected number of draws stays near one.
constexpr std::uint32_t drawMask = (1u << 20) - 1;
constexpr std::uint32_t codeCount = 1'000'000;

[[noreturn]] void stopWithoutCode(const boost::system::error_code& error) {
    const std::string line =
        "No se pudo generar el codigo de emparejamiento: " + error.message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
}

}  // namespace

std::string drawPairingCode(const RandomSource& source) {
    for (;;) {
        std::array<std::byte, 4> raw{};
        if (const auto error = source(raw)) {
            stopWithoutCode(error);
        }
        std::uint32_t value = 0;
        for (const std::byte b : raw) {
            value = (value << 8) | std::to_integer<std::uint32_t>(b);
        }
        value &= drawMask;
        if (value < codeCount) {
            std::array<char, 8> text{};
            std::snprintf(text.data(), text.size(), "%06u", static_cast<unsigned>(value));
            return std::string(text.data(), 6);
        }
    }
}

}  // namespace calvezur
