#include <string>

#include "net/net.hpp"

namespace calvezur::net {

void writeLine(std::FILE* out, std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
}

}  // namespace calvezur::net
