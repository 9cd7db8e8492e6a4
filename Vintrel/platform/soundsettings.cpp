#include "soundsettings.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace vintrel {

namespace {
const QString settingsDomain = QStringLiteral("SoundSettings");
}

Result<void> openSoundSettings()
{
    struct Candidate {
        QString program;
        QStringList arguments;
    };
    const Candidate candidates[] = {
        {QStringLiteral("pavucontrol"), {}},
        {QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}},
    };
    for (const Candidate &candidate : candidates) {
        const QString path = QStandardPaths::findExecutable(candidate.program);
        if (path.isEmpty())
            continue;
        if (QProcess::startDetached(path, candidate.arguments, QDir::homePath()))
            return {};
        return Error{settingsDomain, 1,
                     QStringLiteral("サウンドの設定（%1）を開けませんでした").arg(candidate.program)};
    }
    return Error{settingsDomain, 1,
                 QStringLiteral("サウンドの設定を開けませんでした：pavucontrol か gnome-control-center を"
                                "インストールしてください（例：sudo apt install pavucontrol）")};
}

} // namespace vintrel
