#include "os/console.hpp"

#include <string>

namespace calvezur::os {

void writeLine(std::FILE* out, std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
}

}  // namespace calvezur::os
