#pragma once
// Limits of the AI tool runs, made small by tests, and where the tools are looked for.
#include <QStringList>
#include <chrono>

namespace vintrel::testing {

// A run longer than `time` is ended; an answer larger than `answerBytes` fails.
void setAiToolLimits(std::chrono::milliseconds time, qint64 answerBytes);

// Where `tool` ("claude" or "codex") is looked for, best first, before the
// user's PATH.
QStringList installPlaces(const QString &tool);

} // namespace vintrel::testing
