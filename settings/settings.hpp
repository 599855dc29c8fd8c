// The bridge's fixed settings and its pairing code. Everything here is decided
// when the program is built; nothing is read at run time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "build_settings.hpp"

namespace calvezur {

struct BridgeSettings {
    // The local endpoint, and the only request host the gate accepts.
    static constexpr std::string_view listenAddress = "127.0.0.1:17853";
    // The receipt printer on the shop's network (port 9100: raw printing).
    static constexpr std::string_view printerAddress = CALVEZUR_BUILD_PRINTER_ADDRESS;
    // The shop's ordering site: the only origin that is served.
    static constexpr std::string_view allowedOrigin = CALVEZUR_BUILD_ALLOWED_ORIGIN;

    // Reading one request, head and body together; also the longest a
    // kept-alive connection waits for its next request.
    static constexpr std::chrono::seconds serverReadTimeout{8};
    // From the end of a request's head to the end of writing its response.
    static constexpr std::chrono::seconds serverWriteTimeout{20};

    // Largest print job body: 64 KiB exactly.
    static constexpr std::size_t maxJobBytes = 65536;
    static constexpr std::string_view jobIdPattern = "^[a-z0-9-]{1,90}$";
    // ESC @ (initialise), ESC B: every job starts with these bytes.
    static constexpr std::string_view jobPrefix{"\x1b\x40\x1b\x42", 4};
    // GS V 0 (cut the paper): every job ends with these bytes.
    static constexpr std::string_view jobSuffix{"\x1d\x56\x00", 3};

    // Longest wait for the printer to accept a connection.
    static constexpr std::chrono::seconds printerDialTimeout{4};
    // Longest time to hand one job's bytes to the printer, counted from just
    // after the connection is made.
    static constexpr std::chrono::seconds printerWriteTimeout{4};
    // Longest wait, after a job the printer has acknowledged, for the printer
    // to close its side while what it sends is read and dropped, so that the
    // close is an orderly one; a printer that keeps talking cannot hold the
    // next job back for longer.
    static constexpr std::chrono::milliseconds printerCloseTimeout{250};

    static constexpr std::string_view version = CALVEZUR_BUILD_VERSION;
};

// Fills the buffer with bytes from a secure random source, or says why not.
using RandomSource = std::function<boost::system::error_code(std::span<std::byte>)>;

// The operating system's cryptographically secure random source.
boost::system::error_code systemRandom(std::span<std::byte> out);

// Draws the six-digit pairing code: uniform over 000000..999999 by rejection,
// never by reduction modulo a million. If the source fails, writes its error
// text to standard error and ends the process with status 2: no code means no
// bridge, and nothing has been bound or printed yet.
std::string drawPairingCode(const RandomSource& source = systemRandom);

}  // namespace calvezur
