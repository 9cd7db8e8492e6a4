#pragma once
// Helpers of the detail pane's widget tests.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QWidget>

namespace vintrel::test {

// Saves a picture of the widget as <name>.png into $VINTREL_SCREENSHOTS when set.
inline void saveScreenshot(QWidget &widget, const QString &name)
{
    const QString folder = qEnvironmentVariable("VINTREL_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    widget.grab().toImage().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace vintrel::test
