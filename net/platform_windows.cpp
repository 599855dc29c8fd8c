#include "net/net.hpp"

namespace calvezur::net {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_s(&parts, &when);
    return parts;
}

}  // namespace calvezur::net
