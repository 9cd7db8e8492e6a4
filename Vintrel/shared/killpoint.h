#pragma once
// Lets a test end the real program by SIGKILL at a named step of its work,
// as a crash or a power cut at that moment would: VINTREL_TEST_KILL_AT holds
// the step's name. Unset, this costs one comparison.
#include <QByteArray>
#include <QtGlobal>
#include <csignal>

namespace vintrel {

inline void killPoint(const char *step)
{
    static const QByteArray wanted = qgetenv("VINTREL_TEST_KILL_AT");
    if (!wanted.isEmpty() && wanted == step)
        ::raise(SIGKILL);
}

} // namespace vintrel
