#include "slideimage.h"

#include "Vintrel/platform/urlopener.h"
#include "Vintrel/shared/workpools.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

namespace vintrel {

namespace {

// The pictures held now, the most recently painted last.
QList<SlideImage *> &held()
{
    static QList<SlideImage *> list;
    return list;
}

} // namespace

SlideImage::SlideImage(const QString &path, QWidget *parent) : QWidget(parent), m_path(path)
{
    setCursor(Qt::PointingHandCursor);
    // Not Fixed: a fixed height would be the one for the hinted width, not
    // for the card's, and the picture would be squeezed.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

SlideImage::~SlideImage()
{
    held().removeAll(this);
}

int SlideImage::heightForWidth(int width) const
{
    return m_aspect.width() > 0 ? width * m_aspect.height() / m_aspect.width() : 0;
}

void SlideImage::request()
{
    if (m_reading)
        return;
    m_requested = true;
    m_reading = true;
    const QString path = m_path;
    // Half as wide again as it is drawn leaves room for a wider window.
    const int width = qMax(240, this->width()) * qMax(1, int(devicePixelRatioF() + 0.5)) * 3 / 2;
    QPointer<SlideImage> self(this);
    pools::files()->start([self, path, width] {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QSize original = reader.size();
        if (original.isValid() && original.width() > width)
            reader.setScaledSize(original.scaled(width, width * 8, Qt::KeepAspectRatio));
        const QImage image = reader.read();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, image, original] {
                if (self)
                    self->arrived(image, original);
            },
            Qt::QueuedConnection);
    });
}

void SlideImage::arrived(const QImage &image, const QSize &original)
{
    m_reading = false;
    if (image.isNull()) {
        hide();
        deleteLater();
        return;
    }
    m_image = image;
    const QSize shape = original.isValid() ? original : image.size();
    if (shape.width() > 0 && shape.height() > 0 && shape != m_aspect) {
        m_aspect = shape;
        updateGeometry();
    }
    held().removeAll(this);
    held().append(this);
    while (held().size() > kKept)
        held().takeFirst()->forget();
    update();
}

void SlideImage::forget()
{
    m_image = QImage();
}

void SlideImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor line = palette().color(QPalette::WindowText);
    if (m_image.isNull()) {
        request();
        QColor fill = line;
        fill.setAlphaF(0.05f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(r, 8, 8);
    } else {
        // Painted now: the last to be forgotten.
        if (held().isEmpty() || held().last() != this) {
            held().removeAll(this);
            held().append(this);
        }
        QPainterPath clip;
        clip.addRoundedRect(r, 8, 8);
        painter.setClipPath(clip);
        painter.drawImage(r, m_image);
        painter.setClipping(false);
    }
    line.setAlphaF(0.08f);
    painter.setPen(QPen(line, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(r, 8, 8);
}

void SlideImage::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (rect().contains(event->position().toPoint()))
        openUrl(QUrl::fromLocalFile(m_path));
}

} // namespace vintrel
