#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/relay.hpp"
#include "settings/settings.hpp"

namespace calvezur {
namespace {

// A source that hands out the given 32-bit draws in order, big-endian.
RandomSource drawsOf(std::vector<std::uint32_t> draws) {
    return [draws = std::move(draws), next = std::size_t{0}](std::span<std::byte> out) mutable {
        EXPECT_LT(next, draws.size()) << "more draws than the test planned";
        const std::uint32_t value = next < draws.size() ? draws[next++] : 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::byte>(value >> (8 * (out.size() - 1 - i)));
        }
        return boost::system::error_code{};
    };
}

TEST(PairingCode, TakesTheFirstDrawInRangeAndPadsToSixDigits) {
    struct Case {
        std::vector<std::uint32_t> draws;
        const char* code;
    };
    const Case cases[] = {
        {{0}, "000000"},
        {{7}, "000007"},
        {{99999}, "099999"},
        {{999999}, "999999"},
        {{123456}, "123456"},
        // Only the low 20 bits count: the high bits never bias the value.
        {{0xFFF00000u | 42}, "000042"},
        // 1000000 and up are drawn again, never reduced modulo a million.
        {{1000000, 5}, "000005"},
        {{0xFFFFF, 0xFFFFF, 1000001, 314159}, "314159"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(drawPairingCode(drawsOf(c.draws)), c.code);
    }
}

TEST(PairingCode, SystemSourceGivesSixDigits) {
    const std::string code = drawPairingCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

TEST(PairingCodeDeathTest, FailingSourceStopsWithStatusTwoAndItsErrorText) {
    const RandomSource failing = [](std::span<std::byte>) {
        return boost::system::errc::make_error_code(boost::system::errc::function_not_supported);
    };
    const std::string text =
        boost::system::errc::make_error_code(boost::system::errc::function_not_supported).message();
    EXPECT_EXIT(drawPairingCode(failing), testing::ExitedWithCode(2), text);
}

TEST(BridgeSettingsTest, JobEnvelopeBytes) {
    EXPECT_EQ(BridgeSettings::jobPrefix, std::string("\x1b\x40\x1b\x42", 4));
    EXPECT_EQ(BridgeSettings::jobSuffix, std::string("\x1d\x56\x00", 3));
}

// The hand-written job id check must accept exactly what the pattern accepts.
TEST(JobIdPattern, HandWrittenCheckAgreesWithThePattern) {
    const std::regex pattern(BridgeSettings::jobIdPattern.begin(),
                             BridgeSettings::jobIdPattern.end());
    // clang-format off
    std::vector<std::string> samples = {
        "", "a", "-", "---", "abc-42", "ABC", "aBc", "a_b", "a b", " a", "a ", "a\n", "\na",
        "a\nb", "\xc3\xb1", std::string(90, 'z'), std::string(91, 'z'), std::string(1, '\0'),
        std::string("a\0b", 3), "0123456789", "a.b", "a/b", "a+b",
    };
    // clang-format on
    for (int c = 0; c < 256; ++c) {
        samples.push_back(std::string(1, static_cast<char>(c)));
        samples.push_back("ok" + std::string(1, static_cast<char>(c)) + "ok");
    }
    for (const std::string& sample : samples) {
        SCOPED_TRACE(testing::PrintToString(sample));
        EXPECT_EQ(isJobId(sample), std::regex_match(sample, pattern));
    }
}

}  // namespace
}  // namespace calvezur
