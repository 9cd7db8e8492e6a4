#pragma once
// Thank-you mails after a meeting: a Gmail draft written by Claude Code, or a
// new message in the user's mail program; and the participants' addresses.
#include "Vintrel/recording/recording.h"
#include "Vintrel/shared/error.h"

#include <QFuture>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace vintrel {

// The addresses in the recording's attendee entries, in order: the text in
// "<...>", or a whole entry holding "@". Duplicates kept, nothing trimmed.
QStringList participantEmails(const Recording &recording);

// The user's own full name from the system's user database (the GECOS field
// up to its first ","); absent when the account has none.
std::optional<QString> userFullName();

// The request to Claude Code; the sign-off names senderName, or is left out.
QString gmailDraftPrompt(const Recording &recording, const QString &summary, const QStringList &recipients,
                         const std::optional<QString> &senderName);

// Claude Code saves (never sends) a Gmail draft; its answer (a link or a short
// confirmation), or an error (an answer beginning with "失敗" included).
QFuture<Result<QString>> createGmailDraft(const Recording &recording, const QString &summary,
                                          const QStringList &recipients);

// The mailto URL of the thank-you mail; every part percent-encoded.
QUrl thankYouMailUrl(const Recording &recording, const QString &summary, const QStringList &recipients);
// Opens that mail in the user's mail program; nothing is reported.
void openThankYouMail(const Recording &recording, const QString &summary, const QStringList &recipients);

} // namespace vintrel
