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
#include <sys/mount.h>
#include <sys/stat.h>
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
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            fail("unshare(CLONE_NEWNET | CLONE_NEWNS)", errno);
        return;
    }
    // Without root a user namespace comes first; mapping our ids to root in
    // it gives the capability that bringing loopback up needs.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
        fail("unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS)", errno);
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

void mountTmpfs(const std::string& directory, const char* options) {
    if (::mount("calvezur-blackbox", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) !=
        0) {
        fail("mounting a tmpfs on " + directory, errno);
    }
}

// Under Wine the sockets are made by the wineserver, not by the bridge's own
// process, and every Wine process of one prefix uses the wineserver it finds
// in a server directory. Test processes running side by side would then all
// get sockets in the namespace of whichever started that wineserver first.
// Empty server directories of this process's own make Wine start a wineserver
// inside this namespace while the prefix itself can still be shared: Wine
// looks in /tmp/.wine-<uid>, and Debian's Wine first in /run/user/<uid> when
// that exists (else in a directory the prefix names, which is shared).
void privateWineServerDirectories() {
    // Nothing mounted from here on may show outside this process's children.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making mounts private", errno);
    }
    const std::string uid = std::to_string(::getuid());
    const std::string wineDirectory = "/tmp/.wine-" + uid;
    if (::mkdir(wineDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("mkdir " + wineDirectory, errno);
    }
    mountTmpfs(wineDirectory, "mode=0700");
    // Mounted over /run/user, never created there: the host's own runtime
    // directories stay as they are.
    struct stat runUser {};
    if (::stat("/run/user", &runUser) == 0 && S_ISDIR(runUser.st_mode)) {
        mountTmpfs("/run/user", "mode=0755");
        const std::string runtimeDirectory = "/run/user/" + uid;
        if (::mkdir(runtimeDirectory.c_str(), 0700) != 0) fail("mkdir " + runtimeDirectory, errno);
    }
}

}  // namespace

void enterPrivateNetwork() {
    unshareNetwork();
    bringLoopbackUp();
    checkLoopback();
    privateWineServerDirectories();
}

}  // namespace calvezur::blackbox
