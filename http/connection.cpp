#include "http/connection.hpp"

namespace calvezur::http::detail {

template class BasicConnection<os::Socket>;

}  // namespace calvezur::http::detail
