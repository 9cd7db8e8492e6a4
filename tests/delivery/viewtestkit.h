#pragma once
// Helpers of the delivery view tests: pictures for $VINTREL_SCREENSHOTS.
#include <QDir>
#include <QWidget>

namespace vintrel::test {

// Saves a picture of the widget as <name>.png when VINTREL_SCREENSHOTS names a folder.
inline void saveScreenshot(QWidget *widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("VINTREL_SCREENSHOTS");
    if (folder.isEmpty() || !widget)
        return;
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace vintrel::test
