#pragma once
// The app's private modules (FFmpeg's media work, Tesseract's text
// recognition) are shared libraries opened on first use: with their codecs
// and image libraries linked in, the loader alone took most of a start.
// They live at a fixed place beside the executable, ../lib/vintrel/ from the
// folder of the running binary (the build tree and an install alike), and
// never come from the working directory or the environment.
#include <QString>

namespace vintrel {

// Where a module of that file name is looked for.
QString modulePath(const QString &fileName);

// The entry point `symbol` of the module, loaded once per process (any
// thread). Null when the module cannot be loaded, with `why` set to a
// Japanese text naming the module and the reason.
void *moduleEntry(const QString &fileName, const char *symbol, QString *why = nullptr);

} // namespace vintrel
