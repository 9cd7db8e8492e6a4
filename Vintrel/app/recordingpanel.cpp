/*
 * Lays out the live recording view and keeps it in step with the recorder. The recorder's signals
 * drive the clock, the meter and the slide count, and the panel keeps no copy of those values. The
 * memo goes both ways: typing is written to the recorder at once, and a change from elsewhere is
 * written back into the editor. A signal blocker and a text comparison keep that from becoming a
 * loop. The stop button acts through the shared menu action, not on the recorder.
 */
#include "recordingpanel.h"

#include "Vintrel/detail/Components/buttonstyles.h"
#include "Vintrel/detail/Components/formatting.h"
#include "Vintrel/detail/Components/levelmeter.h"
#include "Vintrel/detail/Components/theme.h"
#include "Vintrel/recording/meetingrecorder.h"
#include "Vintrel/recording/screensampler.h"

#include <QAction>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vintrel {

namespace {
// The blinking dot. Writing opacity repaints nothing by itself, so whoever changes it has to call
// update() as well.
class Dot : public QWidget {
public:
    explicit Dot(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(10, 10); }
    qreal opacity = 1;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(opacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(recordingRed());
        painter.drawEllipse(rect());
    }
};

// The memo editor on its faint rounded card.
class MemoEdit : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        {
            // The card is painted on the viewport, where a scroll area draws its content. The
            // inner block ends this painter before the base class opens its own, as a widget may
            // have just one active painter at a time. The text then lands on top of the card.
            QPainter painter(viewport());
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(subtleFill(palette()));
            painter.drawRoundedRect(QRectF(viewport()->rect()), 10, 10);
        }
        QPlainTextEdit::paintEvent(event);
    }
};
} // namespace

RecordingPanel::RecordingPanel(MeetingRecorder *meeting, QAction *stopAction, QWidget *parent)
    : QWidget(parent), m_meeting(meeting), m_stopAction(stopAction), m_dot(new Dot),
      m_blink(new QVariantAnimation(this)), m_elapsed(new QLabel), m_level(new LevelMeter), m_slides(new QLabel),
      m_stop(new RecordButton(QStringLiteral("止めてまとめる"), true)), m_memo(new MemoEdit)
{
    // The widgets made in the initializer list have no parent yet; adding them to a layout of this
    // panel gives them one, and with it an owner.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(40, 0, 40, 0);
    column->setSpacing(20);
    column->addSpacing(24);
    column->addStretch(1);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addStretch(1);
    header->addWidget(m_dot, 0, Qt::AlignVCenter);
    auto *title = new QLabel(QStringLiteral("録音中"));
    title->setFont(textStyleFont(TextStyle::Headline));
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    column->addLayout(header);
    // Full, quarter, full: 0.8 s each way, for as long as the panel lives.
    m_blink->setDuration(1600);
    m_blink->setKeyValueAt(0, 1.0);
    m_blink->setKeyValueAt(0.5, 0.25);
    m_blink->setKeyValueAt(1, 1.0);
    // The easing bends the progress of the whole loop, not of each half. At 400 ms the progress
    // 0.25 becomes about 0.15, which lies 29% of the way to the middle key, so the opacity is
    // about 0.78 where a straight line would give 0.63.
    m_blink->setEasingCurve(QEasingCurve::InOutSine);
    m_blink->setLoopCount(-1);
    connect(m_blink, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The header knows m_dot as a plain QWidget. The cast holds because the constructor puts a
        // Dot there and nothing replaces it.
        static_cast<Dot *>(m_dot)->opacity = value.toReal();
        m_dot->update();
    });
    m_blink->start();

    // Digits of equal width keep the centred time from shifting sideways as it counts.
    QFont big = monospacedDigitsFont(TextStyle::Body);
    big.setPixelSize(60);
    big.setWeight(QFont::Light);
    m_elapsed->setFont(big);
    m_elapsed->setAlignment(Qt::AlignCenter);
    column->addWidget(m_elapsed);
    column->addWidget(m_level, 0, Qt::AlignHCenter);

    auto *status = new QVBoxLayout;
    status->setSpacing(4);
    auto *voices = new QLabel(QStringLiteral("自分の声（マイク）と、相手の声（このPCから出る音）を別々に録っています"));
    for (QLabel *label : {voices, m_slides}) {
        label->setFont(textStyleFont(TextStyle::Callout));
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, secondaryText(palette()));
        label->setPalette(p);
        status->addWidget(label);
    }
    column->addLayout(status);

    m_stop->setIcon(systemIcon(QStringLiteral("stop.fill")));
    QFont stopFont = m_stop->font();
    stopFont.setPixelSize(14);
    stopFont.setWeight(QFont::DemiBold);
    m_stop->setFont(stopFont);
    m_stop->setMinimumWidth(180);
    m_stop->setToolTip(QStringLiteral("録音を止めてまとめる（Ctrl+Shift+R）"));
    // The button carries no shortcut of its own: two owners of Ctrl+Shift+R
    // would make it fire nothing.
    connect(m_stop, &QPushButton::clicked, this, [this] {
        // The action belongs to the window, so it is held in a QPointer and a click after its end
        // does nothing.
        if (m_stopAction)
            m_stopAction->trigger();
    });
    column->addWidget(m_stop, 0, Qt::AlignHCenter);

    auto *memoBox = new QWidget;
    memoBox->setMaximumWidth(620);
    auto *memoColumn = new QVBoxLayout(memoBox);
    memoColumn->setContentsMargins(0, 10, 0, 0);
    memoColumn->setSpacing(6);
    auto *memoTitle = new QLabel(QStringLiteral("メモ"));
    memoTitle->setFont(textStyleFont(TextStyle::Headline));
    auto *memoHint = new QLabel(QStringLiteral("ここに書いたことは、まとめるときに文字起こしより優先して使います"));
    memoHint->setFont(textStyleFont(TextStyle::Caption));
    memoHint->setWordWrap(true);
    QPalette hintPalette = memoHint->palette();
    hintPalette.setColor(QPalette::WindowText, secondaryText(palette()));
    memoHint->setPalette(hintPalette);
    QFont memoFont = m_memo->font();
    memoFont.setPixelSize(14);
    m_memo->setFont(memoFont);
    m_memo->setFrameShape(QFrame::NoFrame);
    // An automatic background would fill the square corners outside the rounded card that MemoEdit
    // paints.
    m_memo->viewport()->setAutoFillBackground(false);
    m_memo->setAutoFillBackground(false);
    m_memo->document()->setDocumentMargin(10);
    m_memo->setMinimumHeight(150);
    // Tab moves on to the next control instead of putting a tab character in the memo.
    m_memo->setTabChangesFocus(true);
    memoColumn->addWidget(memoTitle);
    memoColumn->addWidget(memoHint);
    memoColumn->addWidget(m_memo);
    // As wide as the column allows up to 620, centred: an alignment on the
    // box itself would hold it at its size hint.
    memoBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *memoRow = new QHBoxLayout;
    memoRow->setContentsMargins(0, 0, 0, 0);
    // The stretches 1 : 1000 : 1 give the box nearly the whole row until its maximum stops it. In
    // a row 1002 wide it would get 1000, is held at 620, and the remaining 382 are split into
    // about 191 on each side.
    memoRow->addStretch(1);
    memoRow->addWidget(memoBox, 1000);
    memoRow->addStretch(1);
    column->addLayout(memoRow);

    column->addStretch(1);
    column->addSpacing(24);

    if (m_meeting) {
        {
            const QSignalBlocker block(m_memo);
            // A panel built while a recording already has a memo starts with that text instead of
            // an empty editor.
            m_memo->setPlainText(m_meeting->memo());
        }
        connect(m_memo, &QPlainTextEdit::textChanged, this, &RecordingPanel::takeMemo);
        connect(m_meeting, &MeetingRecorder::memoChanged, this, [this] {
            // Typing comes back here through takeMemo and memoChanged with equal texts and is left
            // alone. Setting the text again would throw the cursor to the start and clear the undo
            // history at each key.
            if (m_meeting && m_memo->toPlainText() != m_meeting->memo()) {
                // Blocked so that a text coming from the recorder is not sent back to it as an
                // edit.
                const QSignalBlocker block(m_memo);
                m_memo->setPlainText(m_meeting->memo());
            }
        });
        connect(m_meeting, &MeetingRecorder::elapsedChanged, this, &RecordingPanel::refresh);
        connect(m_meeting, &MeetingRecorder::micLevelChanged, this,
                [this] { m_level->setLevel(m_meeting ? m_meeting->micLevel() : 0); });
        // There may be no sampler, in which case the slide line stays hidden.
        if (ScreenSampler *screen = m_meeting->screen())
            connect(screen, &ScreenSampler::countChanged, this, &RecordingPanel::refresh);
    }
    refresh();
}

qreal RecordingPanel::dotOpacity() const
{
    return static_cast<Dot *>(m_dot)->opacity;
}

QString RecordingPanel::slidesText(int count)
{
    return QStringLiteral("会議の画面の資料も残しています（") + QString::number(count) + QStringLiteral("枚）");
}

void RecordingPanel::refresh()
{
    // Runs for both a tick of the clock and a new slide, and reads everything afresh. Without a
    // recorder it shows the time for 0.
    m_elapsed->setText(timecode(m_meeting ? m_meeting->elapsed() : 0));
    // What the sampler does, not what the setting says now: it may have been
    // switched since the start, or the session may not allow grabs at all.
    ScreenSampler *screen = m_meeting ? m_meeting->screen() : nullptr;
    const bool sampling = screen && screen->isRunning();
    m_slides->setVisible(sampling);
    if (sampling)
        m_slides->setText(slidesText(screen->count()));
}

void RecordingPanel::takeMemo()
{
    // Stores the whole text at each edit, so the recorder's memo is already complete when a stop
    // from the button, a menu or the shortcut reads it.
    if (m_meeting)
        m_meeting->setMemo(m_memo->toPlainText());
}

} // namespace vintrel
