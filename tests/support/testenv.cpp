#include "testenv.h"

#include <QDir>
#include <QTemporaryDir>

namespace vintrel::test {

QString useFreshHome()
{
    static QTemporaryDir dirHolder(QDir::tempPath() + QStringLiteral("/home-XXXXXX"));
    QTemporaryDir *dir = &dirHolder;
    const QString home = dir->path();
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + QStringLiteral("/.local/share")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home + QStringLiteral("/.cache")));
    QDir().mkpath(home + QStringLiteral("/.local/share"));
    QDir().mkpath(home + QStringLiteral("/.config"));
    return home;
}

QString binPath(const QString &name)
{
    return QStringLiteral(VINTREL_BIN_DIR) + u'/' + name;
}

} // namespace vintrel::test
