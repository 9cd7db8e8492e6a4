#pragma once
// Steps of saving a finished capture (librarysave.cpp) that can be checked on
// their own.
#include <QString>
#include <QStringList>

namespace vintrel {

struct MixLength {
    double seconds = 0;
    // Empty when a length was found.
    QString failure;
};

// The length of a mix that was made: measured from the mix itself, else from
// its longest track (every track starts at 0, so the mix is as long as that
// one). Blocking: call it off the main thread.
MixLength mixLength(const QString &audio, const QStringList &tracks);

} // namespace vintrel
