// How Windows' TCP table answers the acknowledgement wait. Built on every
// system, though only native_windows.cpp reads the table, so that the rows it
// may hold are tested where Windows is not.
#include <bit>
#include <cstring>

#include <boost/asio/error.hpp>

#include "os/native.hpp"

namespace calvezur::os::native {
namespace {

bool sameEnd(std::uint32_t address, std::uint32_t port, const Endpoint& end) {
    const auto networkOrder = static_cast<std::uint16_t>(port & 0xffff);
    const auto hostOrder =
        std::endian::native == std::endian::little
            ? static_cast<std::uint16_t>((networkOrder >> 8) | (networkOrder << 8))
            : networkOrder;
    return std::memcmp(&address, end.address.data(), end.address.size()) == 0 &&
           hostOrder == end.port;
}

}  // namespace

// A connection gone from the table has ended: by a reset, or from LAST_ACK,
// where the peer had ended first, by the acknowledgement of our end. The two
// look alike here, so both count as not acknowledged: a printer that closes
// before it has taken our end gets "uncertain", never a false "sent".
Acknowledged acknowledgedByTable(std::span<const TcpTableRow> rows, const AckWatch& watch,
                                 error_code& error) {
    for (const TcpTableRow& row : rows) {
        if (!sameEnd(row.localAddress, row.localPort, watch.local) ||
            !sameEnd(row.remoteAddress, row.remotePort, watch.remote)) {
            continue;
        }
        switch (static_cast<TcpTableState>(row.state)) {
        case TcpTableState::finWait2:
        case TcpTableState::timeWait: return Acknowledged::all;
        case TcpTableState::closed:
        case TcpTableState::deleteTcb: break;
        default: return Acknowledged::notYet;
        }
        break;
    }
    error = boost::asio::error::connection_reset;
    return Acknowledged::never;
}

}  // namespace calvezur::os::native
