/*
 * Fills a SetupChecks with functions that ask the running system about microphone, screen and
 * calendar access or act on it; the lambdas capture nothing, so copies of the struct work alike on
 * a worker thread.
 */
#include "setupchecks.h"

#include "Vintrel/platform/audiocapture.h"
#include "Vintrel/platform/filemanager.h"
#include "Vintrel/platform/soundsettings.h"
#include "Vintrel/recording/calendarlink.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/screensampler.h"
#include "Vintrel/shared/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vintrel {

SetupChecks SetupChecks::platform()
{
    SetupChecks checks;
    checks.microphone = [] {
        const std::unique_ptr<AudioCapture> capture = AudioCapture::create();
        return capture->connect().ok() && capture->deviceName(AudioCapture::Source::Microphone).ok();
    };
    checks.screen = [] { return ScreenSampler::screenCaptureAllowed(); };
    checks.calendar = [] {
        const QFileInfo info(calendarsFolder());
        // Opening files inside a folder needs its execute permission, so a folder that is merely
        // readable does not count.
        return info.isDir() && info.isReadable() && info.isExecutable();
    };
    checks.startCalendarLink = [] { CalendarLink::shared().start(); };
    checks.requestCalendar = [] {
        const QString folder = calendarsFolder();
        // mkpath also succeeds for a folder that already exists, so that one is set to owner-only
        // access too.
        if (QDir().mkpath(folder))
            QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        CalendarLink::shared().start();
        openFolderInFileManager(folder);
    };
    checks.openSoundSettings = []() -> std::optional<QString> {
        // Inside this class the bare name would find the member of the same name, hence the
        // qualified call.
        const Result<void> opened = vintrel::openSoundSettings();
        if (opened)
            return std::nullopt;
        return opened.error().message;
    };
    return checks;
}

} // namespace vintrel
