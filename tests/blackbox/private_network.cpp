#include "tests/blackbox/private_network.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace calvezur::blackbox {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    std::fprintf(stderr, "black-box tests: %s: %s\n", what.c_str(), std::strerror(error));
    std::fflush(stderr);
    std::_Exit(97);
}

void writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("open ") + path, errno);
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) fail(std::string("write ") + path, error);
}

void unshareNetwork() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) fail("unshare(CLONE_NEWNET)", errno);
        return;
    }
    // Without root a user namespace comes first; mapping our ids to root in
    // it gives the capability that bringing loopback up needs.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fail("unshare(CLONE_NEWUSER | CLONE_NEWNET)", errno);
    }
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket for ioctl", errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("SIOCGIFFLAGS lo", errno);
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("SIOCSIFFLAGS lo up", errno);
    ::close(fd);
}

// The tests rely on 127.0.0.2 being a local address that nothing listens on;
// binding to it proves loopback carries the whole 127.0.0.0/8.
void checkLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket for check", errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000002);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind 127.0.0.2 in the new namespace", errno);
    }
    ::close(fd);
}

}  // namespace

void enterPrivateNetwork() {
    unshareNetwork();
    bringLoopbackUp();
    checkLoopback();
}

}  // namespace calvezur::blackbox
