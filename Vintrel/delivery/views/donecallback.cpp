#include "donecallback.h"

#include <QPointer>

namespace vintrel {

struct DoneCallback::State {
    QPointer<QObject> context;
    Function done;
    bool called = false;
};

DoneCallback::DoneCallback(QObject *context, Function done) : d(std::make_shared<State>())
{
    d->context = context;
    d->done = std::move(done);
}

void DoneCallback::operator()(const QString &text) const
{
    if (!d || d->called)
        return;
    d->called = true;
    if (d->context && d->done)
        d->done(text);
}

bool DoneCallback::called() const
{
    return d && d->called;
}

} // namespace vintrel
