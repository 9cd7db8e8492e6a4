#pragma once
// What the first-run sheet asks of the system, and the actions that grant it.
// Each check may block briefly (the microphone one asks the sound server): the
// sheet calls them off the UI thread. Tests replace them.
#include <QString>

#include <functional>
#include <optional>

namespace vintrel {

struct SetupChecks {
    // A real (non-monitor) input source is reachable.
    std::function<bool()> microphone;
    // Screen samples are possible (an X11 session).
    std::function<bool()> screen;
    // The calendars folder exists and can be read.
    std::function<bool()> calendar;
    // Main thread: creates the calendars folder (0700), starts the calendar
    // link and shows the folder in the file manager.
    std::function<void()> requestCalendar;
    // Main thread: opens the sound settings; the failure text (what to
    // install) when no settings program could be started.
    std::function<std::optional<QString>()> openSoundSettings;
    // Main thread: starts the calendar link.
    std::function<void()> startCalendarLink;

    static SetupChecks platform();
};

} // namespace vintrel
