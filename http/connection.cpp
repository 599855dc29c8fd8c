#include "http/connection.hpp"

namespace calvezur::http::detail {

template class BasicConnection<PlainStream>;

}  // namespace calvezur::http::detail
