/*
 * Hands out the settings window and the three sheets as plain QWidget and QDialog pointers, so
 * callers need none of the view headers; the setup sheet alone is given its collaborators here.
 */
#include "sheets.h"

#include "askview.h"
#include "connectview.h"
#include "settingsview.h"
#include "setupview.h"

#include "Vintrel/transcription/whispermodeldownloader.h"

namespace vintrel {

QWidget *makeSettingsWindow()
{
    return SettingsView::showWindow();
}

QDialog *makeSetupSheet(QWidget *parent, std::function<void()> done)
{
    return new SetupView(SetupChecks::platform(), WhisperModelDownloader::shared(), std::move(done), parent);
}

QDialog *makeConnectSheet(QWidget *parent)
{
    return new ConnectView(parent);
}

QDialog *makeAskSheet(QWidget *parent)
{
    return new AskView(parent);
}

} // namespace vintrel
