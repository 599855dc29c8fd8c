#include "app/process.hpp"

#include <sys/resource.h>

namespace calvezur::app {

boost::system::error_code restrictDllSearch() {
    return {};
}

void prepareProcess() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace calvezur::app
