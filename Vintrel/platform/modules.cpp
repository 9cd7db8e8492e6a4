#include "modules.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <dlfcn.h>
#include <mutex>

namespace vintrel {

namespace {
QString executableFolder()
{
    // The binary itself, whatever folder the process was started from.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(exe).absolutePath();
}

struct Loaded {
    void *handle = nullptr;
    QString why;
};
} // namespace

QString modulePath(const QString &fileName)
{
    static const QString folder = QFileInfo(executableFolder() + QStringLiteral("/../lib/vintrel")).absoluteFilePath();
    return folder + u'/' + fileName;
}

void *moduleEntry(const QString &fileName, const char *symbol, QString *why)
{
    static std::mutex lock;
    static QHash<QString, Loaded> modules;
    std::lock_guard guard(lock);
    auto it = modules.find(fileName);
    if (it == modules.end()) {
        Loaded loaded;
        const QString path = modulePath(fileName);
        // Global, so that what the module brings (OpenMP's runtime) can be
        // looked up by name like a library the app links.
        loaded.handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_GLOBAL);
        if (!loaded.handle) {
            // The loader's own reason is English: only a module that is there
            // and still does not load needs it.
            const char *error = ::dlerror();
            loaded.why = !QFileInfo::exists(path)
                ? QStringLiteral("アプリの部品 %1 が見つかりません。アプリを入れ直してください").arg(path)
                : QStringLiteral("アプリの部品 %1 を読み込めません（%2）。アプリを入れ直してください")
                      .arg(path, error ? QString::fromLocal8Bit(error) : QStringLiteral("理由は不明です"));
        }
        it = modules.insert(fileName, loaded);
    }
    void *entry = it->handle ? ::dlsym(it->handle, symbol) : nullptr;
    if (!entry && why)
        *why = it->handle ? QStringLiteral("アプリの部品 %1 が古いか壊れています。アプリを入れ直してください")
                                .arg(modulePath(fileName))
                          : it->why;
    return entry;
}

} // namespace vintrel
