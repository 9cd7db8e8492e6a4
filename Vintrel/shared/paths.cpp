#include "paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {
QString ensured(const QString &path)
{
    QDir().mkpath(path);
    return path;
}
} // namespace

QString appDataFolder()
{
    return ensured(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                   + QStringLiteral("/TamselWard"));
}

QString recordingsRoot()
{
    static std::once_flag once;
    static QString root;
    std::call_once(once, [] { root = ensured(appDataFolder() + QStringLiteral("/recordings")); });
    return root;
}

QString searchIndexFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
           + QStringLiteral("/TamselWard/search-index.sqlite");
}

QString modelsFolder()
{
    return appDataFolder() + QStringLiteral("/models");
}

QString calendarsFolder()
{
    return appDataFolder() + QStringLiteral("/calendars");
}

QString capturesFolder()
{
    return ensured(appDataFolder() + QStringLiteral("/captures"));
}

QString privateRunFolder()
{
    static std::mutex mutex;
    static QString folder;
    std::lock_guard lock(mutex);
    if (!folder.isEmpty() && QDir(folder).exists())
        return folder;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        const QString path = runtime + QStringLiteral("/vintrel");
        QDir().mkpath(path);
        struct stat st {};
        if (::chmod(QFile::encodeName(path).constData(), 0700) == 0
            && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
            && st.st_uid == ::getuid()) {
            folder = path;
            return folder;
        }
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/vintrel-XXXXXX")); // mkdtemp: 0700
    if (!dir.isValid())
        return QString();
    dir.setAutoRemove(false);
    folder = dir.path();
    // A folder of this process alone: it goes when the process ends.
    static QStringList made;
    if (made.isEmpty()) {
        std::atexit([] {
            std::lock_guard lock(mutex);
            for (const QString &path : made)
                QDir(path).removeRecursively();
        });
    }
    made << folder;
    return folder;
}

} // namespace vintrel
