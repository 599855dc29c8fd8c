#include "app/console.hpp"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace calvezur::app {

// In text mode the C runtime turns each "\n" into "\r\n". Binary mode keeps
// the bytes as written, so the output is the same as on Linux, whether it
// goes to a console window, a pipe or a file.
void prepareProcess() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace calvezur::app
