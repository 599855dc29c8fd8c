#include "net/net.hpp"

namespace calvezur::net {

std::tm localTime(std::time_t when) {
    std::tm parts{};
    ::localtime_r(&when, &parts);
    return parts;
}

}  // namespace calvezur::net
