#pragma once
// Start-up and quit decisions that need no window.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

namespace vintrel {

// Whether a request to quit must ask first: only while recording, and never
// when launched with "-quit".
bool quitNeedsConfirmation(bool recording, const QStringList &arguments);

// Launched with "-snapshot": the first-run sheet never opens by itself.
bool snapshotMode(const QStringList &arguments);

// Without a display the windowing layer would abort: the text to print
// instead (Japanese, then English), or nothing when a display is there.
std::optional<QString> missingDisplayMessage(const QProcessEnvironment &environment);

// Loads Qt's own Japanese texts (standard buttons, file dialogs, network
// errors) into the running application. False when they are not installed.
bool installQtJapanese();

} // namespace vintrel
