#pragma once
// What the screen sampler needs of the desktop: the windows and displays that
// can be captured, and one picture of a window or a display.
#include <QImage>
#include <QList>
#include <QMargins>
#include <QRectF>
#include <QString>
#include <optional>

namespace vintrel {

struct ShareableWindow {
    quint32 id = 0;
    bool onScreen = false;
    // Client area in points, in desktop coordinates.
    QRectF frame;
    std::optional<QString> title;
    // The two WM_CLASS strings (empty when the window has none).
    QString wmInstance;
    QString wmClass;
    qint64 pid = 0;
};

struct ShareableDisplay {
    QString id;
    // Geometry in points.
    QRectF frame;
    bool main = false;
};

struct ShareableContent {
    // Front-most window first.
    QList<ShareableWindow> windows;
    QList<ShareableDisplay> displays;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether this session lets us read other programs' windows at all.
    virtual bool accessAllowed() const = 0;
    // Absent when the desktop cannot be asked.
    virtual std::optional<ShareableContent> shareableContent() = 0;
    // That window alone (whatever lies over it is blanked), in device pixels.
    // A null image on failure.
    virtual QImage captureWindow(const ShareableWindow &window) = 0;
    // The display without this program's own windows, in device pixels.
    virtual QImage captureDisplay(const ShareableDisplay &display) = 0;
};

} // namespace vintrel
