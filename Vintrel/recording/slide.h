#pragma once
// One recognised screen sample, stored as an element of slides.json.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>

namespace vintrel {

struct Slide {
    QString file;
    qint64 second = 0;
    QString text;
    bool operator==(const Slide &) const = default;
};

// Reads dir/slides, recognises each picture's text and writes dir/slides.json.
// Blocking (OCR): call it off the main thread.
QList<Slide> recognizeSlidesNow(const QString &recordingFolder);
// The same on a worker; `done` runs on the context's thread unless the context is gone.
void recognizeSlides(const QString &recordingFolder, QObject *context,
                     std::function<void(QList<Slide>)> done);
// The slide text block of the summary context.
QString slidesPromptBlock(const QList<Slide> &slides);

} // namespace vintrel
