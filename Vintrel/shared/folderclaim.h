#pragma once
// Marks a folder as in use by this process: a lock file inside it, locked
// with flock for as long as the claim lives. The kernel drops the lock when
// the process ends in any way (a crash, SIGKILL), so a folder whose lock can
// be taken was left by a process that no longer runs.
#include <QString>
#include <memory>

namespace vintrel {

class FolderClaim {
public:
    // Claims `folder` (which must exist); null when another claim holds it,
    // also one of this same process.
    static std::unique_ptr<FolderClaim> take(const QString &folder);
    // Whether a claim (of any process, this one included) holds `folder` now.
    static bool isHeld(const QString &folder);
    // The lock file's name inside a claimed folder.
    static QString lockName();

    ~FolderClaim();
    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    QString folder() const { return m_folder; }
    // Gives the claimed folder another name; the claim goes with it.
    bool renameTo(const QString &folder);

private:
    FolderClaim(const QString &folder, int fd) : m_folder(folder), m_fd(fd) {}
    QString m_folder;
    int m_fd;
};

} // namespace vintrel
