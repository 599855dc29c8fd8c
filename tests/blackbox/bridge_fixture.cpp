#include "tests/blackbox/bridge_fixture.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <regex>
#include <sstream>

#include <boost/beast/core/string.hpp>

namespace calvezur::blackbox {

std::vector<std::string> bridgeCommand() {
    const char* configured = std::getenv("CALVEZUR_BRIDGE_COMMAND");
    if (configured == nullptr || *configured == '\0') return {CALVEZUR_BRIDGE_EXECUTABLE};
    std::vector<std::string> argv;
    std::istringstream words(configured);
    for (std::string word; words >> word;) argv.push_back(word);
    return argv;
}

std::chrono::milliseconds startTimeout() {
    const char* configured = std::getenv("CALVEZUR_START_TIMEOUT_MS");
    if (configured != nullptr && *configured != '\0') {
        char* end = nullptr;
        const long value = std::strtol(configured, &end, 10);
        if (*end == '\0' && value > 0) return std::chrono::milliseconds(value);
        ADD_FAILURE() << "CALVEZUR_START_TIMEOUT_MS is not a positive number: " << configured;
    }
    return 5s;
}

namespace {

// Under Wine, the test process's wineserver is started before the bridge, with
// its output discarded. Otherwise the first wine process starts it with the
// bridge's standard error, and a wineserver whose last client was killed in
// the middle of a socket operation writes a dump of the objects left over
// there ("Async thread=...", "Socket fd=..."): Wine's words, not the bridge's.
// It ends by itself a second after its last client has gone; asked again while
// it runs, it leaves the running one be.
void startWineServerQuietly(const std::vector<std::string>& command) {
    const auto slash = command.front().rfind('/');
    const std::string program = command.front().substr(slash == std::string::npos ? 0 : slash + 1);
    if (program != "wine" && program != "wine64") return;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    char program_[] = "wineserver";
    char persist[] = "-p1";
    char* argv[] = {program_, persist, nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, program_, &quiet, nullptr, argv, environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);  // it returns once its server runs in the background
    }
    posix_spawn_file_actions_destroy(&quiet);
}

}  // namespace

std::unique_ptr<BridgeProcess> startBridge(Input input) {
    const auto command = bridgeCommand();
    startWineServerQuietly(command);
    return std::make_unique<BridgeProcess>(command, input);
}

std::string httpRequest(std::string_view method, std::string_view path,
                        const std::vector<Header>& headers, std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    bool hasHost = false;
    for (const auto& header : headers)
        hasHost = hasHost || boost::beast::iequals(header.name, "Host");
    if (!hasHost) text.append("Host: ").append(bridgeHost).append("\r\n");
    for (const auto& [name, value] : headers)
        text.append(name).append(": ").append(value).append("\r\n");
    if (method == "POST" || !body.empty()) {
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    text.append("\r\n").append(body);
    return text;
}

std::string pairingCodeOf(std::string_view codeLine) {
    static const std::regex shape("^Codigo para la pestana Impresoras: ([0-9]{6})\n$");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(codeLine.begin(), codeLine.end(), match, shape)) return {};
    return match[1].str();
}

void RunningBridge::SetUp() {
    bridge_ = startBridge();
    for (int i = 0; i < 3; ++i) {
        auto line = bridge_->readLine(startTimeout());
        ASSERT_TRUE(line) << "banner line " << i + 1 << " did not come; output so far: "
                          << ::testing::PrintToString(bridge_->readRestOfOutput(0ms))
                          << ", errors: "
                          << ::testing::PrintToString(bridge_->readRestOfErrors(0ms));
        banner_.push_back(*line);
    }
    code_ = pairingCodeOf(banner_[1]);
    ASSERT_FALSE(code_.empty()) << "no pairing code in " << ::testing::PrintToString(banner_[1]);
}

void RunningBridge::TearDown() {
    if (!bridge_) return;
    bridge_->kill();
    EXPECT_EQ(bridge_->readRestOfErrors(), "") << "the bridge wrote on standard error";
}

std::vector<Header> RunningBridge::gateHeaders() const {
    return {{"Origin", std::string(allowedOrigin)}, {"X-Calvezur", code_}};
}

std::optional<test::Reply> RunningBridge::send(const std::string& request,
                                               std::chrono::milliseconds timeout) const {
    return test::exchange(bridgePort, request, timeout);
}

}  // namespace calvezur::blackbox
