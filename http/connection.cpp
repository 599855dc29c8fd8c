#include "http/connection.hpp"

namespace calvezur::http::detail {

template class BasicConnection<ConnectionIo>;

}  // namespace calvezur::http::detail
