// Each test process starts here; gtest_discover_tests runs every test in a
// process of its own, so each gets its own network namespace and port 17853.
#include <csignal>

#include <gtest/gtest.h>

#include "tests/blackbox/private_network.hpp"

int main(int argc, char** argv) {
    // First, while this is the only thread: unshare refuses a threaded
    // process for the user namespace.
    calvezur::blackbox::enterPrivateNetwork();
    // A bridge that has ended must show up as a failed write, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
