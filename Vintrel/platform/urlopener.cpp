#include "urlopener.h"

#include <QProcess>
#include <QStandardPaths>

namespace vintrel {

bool openUrl(const QUrl &url)
{
    if (url.isEmpty() || !url.isValid())
        return false;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (program.isEmpty())
        return false;
    // One argument, no shell: nothing in the URL can become an option or a command.
    return QProcess::startDetached(program, {QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded))});
}

} // namespace vintrel
