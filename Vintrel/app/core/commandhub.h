#pragma once
// The five commands of the menus (and of the detail pane's ask button). A
// command does no work itself: the main window listens and acts on its own
// state, so a menu item and a button always do the same thing. Main thread.
#include <QObject>
#include <QString>

namespace vintrel {

enum class Command { ImportAudio, ToggleRecording, ShowSetup, ShowConnect, ShowAsk };

class CommandHub : public QObject {
    Q_OBJECT
public:
    static CommandHub &instance();

    void post(Command command);
    // "importAudio", "toggleRecording", "showSetup", "showConnect", "showAsk".
    static QString name(Command command);

signals:
    void importAudio();
    void toggleRecording();
    void showSetup();
    void showConnect();
    void showAsk();

private:
    CommandHub() = default;
};

// Whether the main window's recorder is recording: written by the window on
// every change, read by the quit guard, which has no reference to the recorder.
bool recordingInProgress();
void setRecordingInProgress(bool recording);

} // namespace vintrel
