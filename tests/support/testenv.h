#pragma once
// Gives a test process its own HOME and XDG folders (call before anything asks
// for a standard path). The folder is removed when the process ends.
#include <QString>

namespace vintrel::test {

// Returns the new home folder.
QString useFreshHome();

// Path of an executable in the build's bin folder.
QString binPath(const QString &name);

} // namespace vintrel::test
