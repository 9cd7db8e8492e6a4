/*
 * Turns each posted command into the matching Qt signal of a single process-wide hub, so a sender
 * needs no reference to whoever acts on it. Beside the hub lies a plain recording flag with no
 * lock, so its setter and getter belong on one thread.
 */
#include "commandhub.h"

namespace vintrel {

namespace {
bool g_recording = false;
}

CommandHub &CommandHub::instance()
{
    // Made on first use and not deleted, so it stays valid while static objects are destroyed at
    // exit.
    static CommandHub *hub = new CommandHub;
    return *hub;
}

void CommandHub::post(Command command)
{
    switch (command) {
    case Command::ImportAudio:
        emit importAudio();
        break;
    case Command::ToggleRecording:
        emit toggleRecording();
        break;
    case Command::ShowSetup:
        emit showSetup();
        break;
    case Command::ShowConnect:
        emit showConnect();
        break;
    case Command::ShowAsk:
        emit showAsk();
        break;
    }
}

QString CommandHub::name(Command command)
{
    switch (command) {
    case Command::ImportAudio:
        return QStringLiteral("importAudio");
    case Command::ToggleRecording:
        return QStringLiteral("toggleRecording");
    case Command::ShowSetup:
        return QStringLiteral("showSetup");
    case Command::ShowConnect:
        return QStringLiteral("showConnect");
    case Command::ShowAsk:
        return QStringLiteral("showAsk");
    }
    // Reached only by a value outside the enum.
    return QString();
}

bool recordingInProgress()
{
    return g_recording;
}

void setRecordingInProgress(bool recording)
{
    g_recording = recording;
}

} // namespace vintrel
