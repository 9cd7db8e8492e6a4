#pragma once
// Shows files and folders in the user's file manager: through the
// org.freedesktop.FileManager1 service when one runs, else by opening the
// folder with xdg-open. Never waits for the file manager.
#include <QString>

namespace vintrel {

// Opens the file's folder with the file selected.
bool revealInFileManager(const QString &path);
// Opens the folder itself.
bool openFolderInFileManager(const QString &folder);

} // namespace vintrel
