/*
 * Small decisions taken from the launch arguments and the environment, kept apart from the
 * windows, plus the loading of Qt's Japanese texts.
 */
#include "apprules.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace vintrel {

bool quitNeedsConfirmation(bool recording, const QStringList &arguments)
{
    // With "-quit" a running recording raises no question.
    return recording && !arguments.contains(QStringLiteral("-quit"));
}

bool snapshotMode(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("-snapshot"));
}

// An empty result means the app can start. The check has to come before QApplication is created,
// which ends the process when it finds no display.
std::optional<QString> missingDisplayMessage(const QProcessEnvironment &environment)
{
    // Compared by prefix because options may follow the name, as in "vnc:size=800x600".
    const QString platform = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    // Platforms that draw without a display server.
    if (platform.startsWith(QStringLiteral("offscreen")) || platform.startsWith(QStringLiteral("minimal"))
        || platform.startsWith(QStringLiteral("vnc")))
        return std::nullopt;
    // One of the two is enough; a variable set to an empty text counts as not set.
    if (!environment.value(QStringLiteral("DISPLAY")).isEmpty()
        || !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return std::nullopt;
    return QStringLiteral("Vintrel: 画面（ディスプレイ）が見つかりません。デスクトップのセッションの中で起動してください"
                          "（DISPLAY も WAYLAND_DISPLAY も設定されていません）。\n"
                          "Vintrel: no display found. Start it inside a desktop session "
                          "(neither DISPLAY nor WAYLAND_DISPLAY is set).");
}

bool installQtJapanese()
{
    // Needs the application object to exist, as that becomes the owner.
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_ja"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace vintrel
