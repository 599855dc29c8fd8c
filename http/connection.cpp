#include "http/connection.hpp"

namespace calvezur::http::detail {

template class BasicConnection<tcp::socket>;

}  // namespace calvezur::http::detail
