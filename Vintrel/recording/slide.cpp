#include "slide.h"

#include "Vintrel/platform/textrecognizer.h"
#include "Vintrel/shared/files.h"
#include "Vintrel/shared/text.h"
#include "Vintrel/shared/workpools.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtConcurrent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace vintrel {

qint64 slideSecond(const QString &fileName)
{
    const QStringList parts = fileName.split(u'_', Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return 0;
    QString rest = parts.last();
    rest.remove(QStringLiteral(".jpg"));
    qsizetype i = 0;
    bool negative = false;
    if (i < rest.size() && (rest[i] == u'+' || rest[i] == u'-')) {
        negative = rest[i] == u'-';
        ++i;
    }
    if (i == rest.size())
        return 0;
    // Accumulate towards the negative side so that the smallest value fits.
    qint64 value = 0;
    for (; i < rest.size(); ++i) {
        const char16_t c = rest[i].unicode();
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c - u'0';
        if (value < (std::numeric_limits<qint64>::min() + digit) / 10)
            return 0;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<qint64>::min())
            return 0;
        value = -value;
    }
    return value;
}

QByteArray slidesJson(const QList<Slide> &slides)
{
    QJsonArray array;
    for (const Slide &s : slides)
        array.append(QJsonObject {{QStringLiteral("file"), s.file},
                                  {QStringLiteral("second"), s.second},
                                  {QStringLiteral("text"), s.text}});
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

std::optional<QList<Slide>> parseSlidesJson(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    QList<Slide> slides;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        const QJsonValue file = o.value(QStringLiteral("file"));
        const QJsonValue second = o.value(QStringLiteral("second"));
        const QJsonValue text = o.value(QStringLiteral("text"));
        if (!v.isObject() || !file.isString() || !second.isDouble() || !text.isString())
            return std::nullopt;
        const double seconds = second.toDouble();
        if (seconds != std::floor(seconds))
            return std::nullopt;
        slides.append({file.toString(), second.toInteger(), text.toString()});
    }
    return slides;
}

QList<Slide> recognizeSlidesNow(const QString &recordingFolder, TextRecognizer &recognizer)
{
    const QDir slidesDir(recordingFolder + QStringLiteral("/slides"));
    QStringList names;
    for (const QString &name : plainFolderEntries(slidesDir.path())) {
        if (name.endsWith(QStringLiteral(".jpg")))
            names.append(name);
    }
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return QString::compare(a, b, Qt::CaseSensitive) < 0;
    });

    QList<Slide> slides;
    for (const QString &name : std::as_const(names)) {
        QString text;
        {
            // One picture in memory at a time.
            // A link or a FIFO among the pictures is not opened.
            const QString path = slidesDir.filePath(name);
            const QImage picture = isPlainFile(path) ? QImage(path) : QImage();
            if (!picture.isNull())
                text = recognizer.recognize(picture);
        }
        slides.append({name, slideSecond(name), text});
    }
    // A failed write leaves the slides without text; nothing else depends on it.
    (void)writeFileAtomically(recordingFolder + QStringLiteral("/slides.json"), slidesJson(slides));
    return slides;
}

QList<Slide> recognizeSlidesNow(const QString &recordingFolder)
{
    return recognizeSlidesNow(recordingFolder, threadTextRecognizer());
}

void recognizeSlides(const QString &recordingFolder, QObject *context, std::function<void(QList<Slide>)> done)
{
    QPointer<QObject> guard(context);
    auto future = QtConcurrent::run(pools::files(), [recordingFolder] { return recognizeSlidesNow(recordingFolder); });
    future.then(context, [guard, done](QList<Slide> slides) {
        if (guard && done)
            done(slides);
    });
}

QString slidesPromptBlock(const QList<Slide> &slides)
{
    QStringList lines;
    for (const Slide &s : slides) {
        if (graphemeCount(s.text) <= 10)
            continue;
        QString text = s.text;
        text.replace(u'\n', u' ');
        lines.append(QString::asprintf("[%02lld:%02lld] ", s.second / 60, s.second % 60)
                     + graphemePrefix(text, 400));
        if (lines.size() == 30)
            break;
    }
    if (lines.isEmpty())
        return QString();
    return QStringLiteral("画面に映った資料（会議中に共有された画面から読み取った文字。時刻つき）：\n") + lines.join(u'\n');
}

} // namespace vintrel
