#pragma once
// Summaries and tag suggestions by the on-device model. Its context is small:
// a long transcript is summarised in 1,200-character pieces whose bullet
// summaries are merged in a final call.
#include "transcript.h"

#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace vintrel {

class LocalModel;

// Absent when the on-device model can be used; else the reason for the user.
// Never blocks (answers from the last check).
std::optional<QString> onDeviceAIUnavailableMessage(LocalModel *model = nullptr);

// Calls `changed` on the context's thread whenever the answer above may have
// changed (a check finished with another result, or the settings changed).
QMetaObject::Connection onOnDeviceAIAvailabilityChanged(QObject *context, std::function<void()> changed);

// Calls `then` on the context's thread once the answer above is known for
// the current settings (at once when it is), starting a check when none
// runs. After `patienceMs` without an answer it is called all the same.
void whenOnDeviceAIAvailabilityKnown(QObject *context, std::function<void()> then, int patienceMs = 15000);

// Consecutive pieces of `size` user-perceived characters; the last may be
// shorter; none for an empty text.
QStringList splitIntoChunks(const QString &text, qsizetype size);

// The summary in the template's form. `context` is the meeting's context
// block, inserted unchanged. Progress texts arrive on the main thread.
QFuture<Result<QString>> summarizeOnDevice(const QString &transcript, const QString &templateName,
                                           const QString &context, ProgressCallback progress,
                                           LocalModel *model = nullptr);

// At most three tags for the summary, snapped to the library's existing tags
// where they match; the empty list on any failure.
QFuture<QStringList> suggestTags(const QString &summary, const QStringList &existingTags,
                                 LocalModel *model = nullptr);

// The tags in a model's reply (the parsing, snapping and cut of suggestTags).
QStringList tagsFromReply(const QString &reply, const QStringList &existingTags);

} // namespace vintrel
