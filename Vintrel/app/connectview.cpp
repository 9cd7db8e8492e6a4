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

    auto *desktop = new QGroupBox(QStringLiteral("Claude（デスクトップアプリ）"));
    auto *desktopLayout = new QVBoxLayout(desktop);
    desktopLayout->setContentsMargins(4 + 6, 4 + 6, 4 + 6, 4 + 6);
    desktopLayout->setSpacing(8);
    desktopLayout->addWidget(plainLabel(
        QStringLiteral("Claudeの Settings（設定）→ Developer（開発者）→ Edit Config（設定を編集）で開くファイルに、次を貼り付けて、Claudeを開き直してください"
                       "（すでに mcpServers があれば、その中に \"tamsel-ward\" の部分だけ足します）。")));
    desktopLayout->addWidget(new CodeBlock(claudeDesktopConfig()));
    m_copyConfig = new QPushButton(QStringLiteral("この設定をコピー"));
    m_copyConfig->setAutoDefault(false);
    desktopLayout->addWidget(m_copyConfig, 0, Qt::AlignLeft);
    layout->addWidget(desktop);

    auto *code = new QGroupBox(QStringLiteral("Claude Code（ターミナル）"));
    auto *codeLayout = new QVBoxLayout(code);
    codeLayout->setContentsMargins(4 + 6, 4 + 6, 4 + 6, 4 + 6);
    codeLayout->setSpacing(8);
    codeLayout->addWidget(new CodeBlock(claudeCodeCommand()));
    m_copyCommand = new QPushButton(QStringLiteral("このコマンドをコピー"));
    m_copyCommand->setAutoDefault(false);
    codeLayout->addWidget(m_copyCommand, 0, Qt::AlignLeft);
    layout->addWidget(code);

    QLabel *where = secondaryLabel(QStringLiteral("ほかのMCPに対応したAIアプリでも、上と同じ場所（") + m_serverPath
                                       + QStringLiteral("）を登録すれば使えます。"),
                                   TextStyle::Caption);
    where->setWordWrap(true);
    where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(where);

    auto *footer = new QHBoxLayout;
    m_copied = secondaryLabel(QString());
    footer->addWidget(m_copied, 1);
    m_close = new QPushButton(QStringLiteral("閉じる"));
    m_close->setDefault(true);
    footer->addWidget(m_close);
    layout->addLayout(footer);

    connect(m_copyConfig, &QPushButton::clicked, this,
            [this] { copy(claudeDesktopConfig(), QStringLiteral("Claudeの設定をコピーしました")); });
    connect(m_copyCommand, &QPushButton::clicked, this, [this] {
        copy(claudeCodeCommand(), QStringLiteral("コマンドをコピーしました。ターミナルに貼り付けて実行してください"));
    });
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

void ConnectView::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Wrapped texts decide the height at the sheet's one width.
    resize(width(), std::max(height(), layout()->totalHeightForWidth(width())));
}

QString ConnectView::claudeDesktopConfig() const
{
    return vintrel::claudeDesktopConfig(m_serverPath);
}

QString ConnectView::claudeCodeCommand() const
{
    return vintrel::claudeCodeCommand(m_serverPath);
}

void ConnectView::copy(const QString &text, const QString &message)
{
    QApplication::clipboard()->setText(text);
    m_copied->setText(message);
}

} // namespace vintrel
