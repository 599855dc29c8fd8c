// Console lines and the local clock.
#pragma once

#include <cstdio>
#include <ctime>
#include <string_view>

namespace calvezur::os {

// Writes one console line as a single write, then flushes, so a pipe or a
// console window shows it at once and lines from threads never interleave.
void writeLine(std::FILE* out, std::string_view line);

// The local wall-clock time.
std::tm localTime(std::time_t when);

}  // namespace calvezur::os
