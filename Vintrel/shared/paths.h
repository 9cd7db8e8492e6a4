#pragma once
#include <QString>

namespace vintrel {

// ~/.local/share/TamselWard (created on first use).
QString appDataFolder();
// appDataFolder()/recordings: worked out once per process, created on first use.
QString recordingsRoot();
// The search index of the recordings' texts: a cache, made anew when missing.
QString searchIndexFile();
// appDataFolder()/models: whisper and recognizer models.
QString modelsFolder();
// appDataFolder()/calendars: the iCalendar files the calendar link reads.
QString calendarsFolder();
// appDataFolder()/captures: capture folders live on disk until they are saved.
QString capturesFolder();
// A private (0700) per-user folder for short-lived files of child processes:
// under $XDG_RUNTIME_DIR when it is set, else a mkdtemp folder. Empty on failure.
QString privateRunFolder();

} // namespace vintrel
