#include "sheets.h"

#include <QDialog>
#include <QWidget>

namespace vintrel {

// The settings window and the sheets come with the settings work; until then
// the menu items open nothing.

QWidget *makeSettingsWindow()
{
    return nullptr;
}

QDialog *makeSetupSheet(QWidget *parent, std::function<void()> done)
{
    Q_UNUSED(parent);
    Q_UNUSED(done);
    return nullptr;
}

QDialog *makeConnectSheet(QWidget *parent)
{
    Q_UNUSED(parent);
    return nullptr;
}

QDialog *makeAskSheet(QWidget *parent)
{
    Q_UNUSED(parent);
    return nullptr;
}

} // namespace vintrel
