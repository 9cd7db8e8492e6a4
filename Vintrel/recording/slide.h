#pragma once
// One recognised screen sample, stored as an element of slides.json.
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace vintrel {

class TextRecognizer;

struct Slide {
    QString file;
    qint64 second = 0;
    QString text;
    bool operator==(const Slide &) const = default;
};

// Reads dir/slides, recognises each picture's text and writes dir/slides.json.
// Blocking (OCR): call it off the main thread. Without a recognizer the
// calling thread's Tesseract engine is used.
QList<Slide> recognizeSlidesNow(const QString &recordingFolder);
QList<Slide> recognizeSlidesNow(const QString &recordingFolder, TextRecognizer &recognizer);
// The same on a worker; `done` runs on the context's thread unless the context is gone.
void recognizeSlides(const QString &recordingFolder, QObject *context,
                     std::function<void(QList<Slide>)> done);
// The slide text block of the summary context.
QString slidesPromptBlock(const QList<Slide> &slides);

// The seconds part of a picture name ("0012_00345.jpg" -> 345; 0 when none).
qint64 slideSecond(const QString &fileName);
// slides.json: compact array of {"file","second","text"}.
QByteArray slidesJson(const QList<Slide> &slides);
// Absent when the bytes are no such array.
std::optional<QList<Slide>> parseSlidesJson(const QByteArray &json);

} // namespace vintrel
