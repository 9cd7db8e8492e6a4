/*
 * Builds a sheet with one command box for each of two terminal tools and copies a command to the
 * clipboard on a click. The shown text and the copied text come from the same two methods, which
 * pass the one server path to the free functions of the same name. The path is fixed at
 * construction, so what is copied matches what is shown.
 */
#include "connectview.h"

#include "codeblock.h"
#include "viewtext.h"
#include "Vintrel/transcription/mcphookup.h"
#include "Vintrel/transcription/mcpserverpath.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace vintrel {

// An empty path falls back to mcpServerPath(); a given one is used as it is.
ConnectView::ConnectView(QWidget *parent, const QString &serverPath)
    : QDialog(parent), m_serverPath(serverPath.isEmpty() ? mcpServerPath() : serverPath)
{
    setWindowTitle(QStringLiteral("AIとつなぐ"));
    setWindowModality(Qt::WindowModal);
    setFixedWidth(620);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    layout->addWidget(titleLabel(QStringLiteral("AIとつなぐ"), kTitle2PixelSize));
    layout->addWidget(secondaryLabel(
        QStringLiteral("つなぐと、ClaudeなどのAIに「昨日の打ち合わせで頼まれたことは？」と聞くだけで、AIがこのアプリの録音を探して答えます。"
                       "読むのは録音の文字起こしとまとめだけで、書き換えや削除はしません。")));

    // Claude's desktop application does not run here: the terminal tools do.
    auto commandBox = [layout](const QString &title, const QString &command, const QString &buttonName) {
        // Adds a titled box to the sheet and returns its copy button, which is connected further
        // down. The object name lets the button be found from outside.
        auto *box = new QGroupBox(title);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(4 + 6, 4 + 6, 4 + 6, 4 + 6);
        boxLayout->setSpacing(8);
        boxLayout->addWidget(new CodeBlock(command));
        auto *copy = new QPushButton(QStringLiteral("このコマンドをコピー"));
        copy->setObjectName(buttonName);
        // Keeps the close button the default one, so Return does not copy by accident when a copy
        // button has the focus.
        copy->setAutoDefault(false);
        boxLayout->addWidget(copy, 0, Qt::AlignLeft);
        layout->addWidget(box);
        return copy;
    };
    m_copyCommand = commandBox(QStringLiteral("Claude Code（ターミナル）"), claudeCodeCommand(),
                               QStringLiteral("copyClaudeCommand"));
    m_copyCodex = commandBox(QStringLiteral("Codex（ターミナル）"), codexCommand(), QStringLiteral("copyCodexCommand"));

    QLabel *where = secondaryLabel(QStringLiteral("ほかのMCPに対応したAIアプリでも、上と同じ場所（") + m_serverPath
                                       + QStringLiteral("）を登録すれば使えます。"),
                                   TextStyle::Caption);
    where->setWordWrap(true);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(where);

    auto *footer = new QHBoxLayout;
    // Empty until the first copy; it takes the free width, which keeps the close button at the
    // right.
    m_copied = secondaryLabel(QString());
    footer->addWidget(m_copied, 1);
    m_close = new QPushButton(QStringLiteral("閉じる"));
    m_close->setDefault(true);
    footer->addWidget(m_close);
    layout->addLayout(footer);

    const QString copied = QStringLiteral("コマンドをコピーしました。ターミナルに貼り付けて実行してください");
    connect(m_copyCommand, &QPushButton::clicked, this, [this, copied] { copy(claudeCodeCommand(), copied); });
    connect(m_copyCodex, &QPushButton::clicked, this, [this, copied] { copy(codexCommand(), copied); });
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

void ConnectView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Wrapped texts decide the height at the sheet's one width.
    resize(width(), std::max(height(), layout()->totalHeightForWidth(width())));
}

QString ConnectView::codexCommand() const
{
    // The namespace is needed: inside the class the plain name finds this member, which takes no
    // argument.
    return vintrel::codexCommand(m_serverPath);
}

QString ConnectView::claudeCodeCommand() const
{
    return vintrel::claudeCodeCommand(m_serverPath);
}

void ConnectView::copy(const QString &text, const QString &message)
{
    // Replaces what the clipboard held; the message then stays until the sheet goes.
    QApplication::clipboard()->setText(text);
    m_copied->setText(message);
}

} // namespace vintrel
