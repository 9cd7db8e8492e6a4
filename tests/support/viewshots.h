#pragma once
// Saves a picture of a widget into $VINTREL_SCREENSHOTS (when set), for a
// person to look at.
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace vintrel::test {

inline void saveViewShot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("VINTREL_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace vintrel::test
