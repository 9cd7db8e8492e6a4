#pragma once
// Limits of the AI tool runs, made small by tests.
#include <QtGlobal>
#include <chrono>

namespace vintrel::testing {

// A run longer than `time` is ended; an answer larger than `answerBytes` fails.
void setAiToolLimits(std::chrono::milliseconds time, qint64 answerBytes);

} // namespace vintrel::testing
