#include "app/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace calvezur::app {

void prepareProcess() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace calvezur::app
