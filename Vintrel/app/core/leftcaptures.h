#pragma once
// Captures that a run of the app left behind when it died (a crash, SIGKILL,
// a save that failed for want of space): at start, each one whose process no
// longer runs is saved into the library as a recording, as a stop would have
// saved it, and then removed. A capture that cannot be saved stays where it
// is, and the library's message says where.
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace vintrel {

class FolderClaim;
class Library;
class PendingWork;

struct LeftCapture {
    QString folder;
    QDateTime started;
    QDateTime ended;
    QString memo;
    // Held until the capture is saved: nobody else takes it meanwhile.
    std::shared_ptr<FolderClaim> claim;
};

// Blocking (reads the folders and measures the tracks): off the UI thread.
// Removes what saves cut short left in the library, then claims every left
// capture; removes at once those that were thrown away, hold neither sound
// nor memo, or are in the library already. Captures of running processes are
// not touched.
QList<LeftCapture> collectLeftCaptures();

// Collects them on a worker and saves them one after another; counted in
// `pending` so that quitting waits. `done` runs when all are handled.
void saveLeftCaptures(Library &library, PendingWork &pending, std::function<void()> done = {});

} // namespace vintrel
