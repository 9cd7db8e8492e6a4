#pragma once
// What a status line tells: a step that worked or is under way, or one that failed.
#include <QString>

namespace vintrel {

// Whether a status text reports a failure: the texts of failed steps say that
// something could not be done, and a rule's result line that failed starts
// with where it was to go. A text of several lines joined by "／" is a failure
// when any of them is.
bool isFailureText(const QString &text);

} // namespace vintrel
