#pragma once
// The windows of the settings work: the settings window and the three sheets
// the main window opens. Each sheet maker returns a new dialog (the caller
// opens it and it deletes itself when closed).
#include <functional>

class QDialog;
class QWidget;

namespace vintrel {

// The one settings window (application menu, Ctrl+,), shown and raised.
QWidget *makeSettingsWindow();
// The first-run setup sheet; `done` marks setup as finished and closes it.
QDialog *makeSetupSheet(QWidget *parent, std::function<void()> done);
// The AI hook-up (MCP) sheet.
QDialog *makeConnectSheet(QWidget *parent);
// The ask sheet.
QDialog *makeAskSheet(QWidget *parent);

} // namespace vintrel
