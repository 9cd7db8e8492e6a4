#pragma once
// A slide's picture in the slides grid, fitted into the card's width, rounded
// and outlined; a click opens its file.
//
// The picture is read only when the card is first painted, that is when it
// comes on screen, and off the UI thread, as a thumbnail of the size it is
// drawn at. Only the pictures painted most recently are kept; one scrolled
// far away is read again when it comes back. A file that cannot be read as a
// picture removes the widget, so the card shows its time and text alone.
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

namespace vintrel {

class SlideImage : public QWidget {
    Q_OBJECT
public:
    SlideImage(const QString &path, QWidget *parent = nullptr);
    ~SlideImage() override;

    QString path() const { return m_path; }
    // The picture has been read and is held now.
    bool loaded() const { return !m_image.isNull(); }
    // A read was asked for (the widget has been painted at least once).
    bool requested() const { return m_requested; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override { return QSize(240, heightForWidth(240)); }

    // How many pictures the grid keeps at most.
    static constexpr int kKept = 48;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void request();
    void arrived(const QImage &image, const QSize &original);
    void forget();

    QString m_path;
    QImage m_image;
    // Until the file tells, a screen's shape.
    QSize m_aspect{16, 9};
    bool m_requested = false;
    bool m_reading = false;
};

} // namespace vintrel
