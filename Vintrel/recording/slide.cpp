#include "slide.h"

#include <QPointer>
#include <QtConcurrent>

namespace vintrel {

// Placeholder until text recognition lands: no slides are recognised.
QList<Slide> recognizeSlidesNow(const QString &)
{
    return {};
}

void recognizeSlides(const QString &recordingFolder, QObject *context, std::function<void(QList<Slide>)> done)
{
    QPointer<QObject> guard(context);
    auto future = QtConcurrent::run([recordingFolder] { return recognizeSlidesNow(recordingFolder); });
    future.then(context, [guard, done](QList<Slide> slides) {
        if (guard && done)
            done(slides);
    });
}

QString slidesPromptBlock(const QList<Slide> &)
{
    return QString();
}

} // namespace vintrel
