// Secure random bytes from the Linux kernel's getrandom.
#include "settings/settings.hpp"

#include <cerrno>
#include <sys/random.h>

namespace calvezur {

boost::system::error_code systemRandom(std::span<std::byte> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // May give fewer bytes than asked: after 100 of 300, the next pass asks for 200 at offset
        // 100.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // A signal interrupted the call before it gave any byte, so the same request is
            // repeated.
            if (errno == EINTR) {
                continue;
            }
            return {errno, boost::system::system_category()};
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace calvezur
