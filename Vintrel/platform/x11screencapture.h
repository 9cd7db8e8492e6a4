#pragma once
// Screen capture on an X11 session: windows from the window manager's EWMH
// lists, pictures through QScreen::grabWindow. Main thread only.
#include "screencapture.h"

#include <QRect>
#include <memory>

namespace vintrel {

class X11ScreenCapture : public ScreenCapture {
public:
    X11ScreenCapture();
    ~X11ScreenCapture() override;

    // False on Wayland (also under XWayland: only X clients would be seen),
    // without a Qt GUI application or off the xcb platform.
    static bool sessionAllowsCapture();

    bool accessAllowed() const override;
    std::optional<ShareableContent> shareableContent() override;
    QImage captureWindow(const ShareableWindow &window) override;
    QImage captureDisplay(const ShareableDisplay &display) override;

    // One managed window as the X server sees it, in device pixels.
    struct Entry {
        ShareableWindow window;
        QRect client; // client area, root coordinates
        QRect outer;  // with the window manager's frame
        bool own = false;
    };
    // Managed windows, bottom-most first. Empty when the server cannot be asked.
    QList<Entry> stack();

private:
    struct Connection;
    bool connect();
    std::unique_ptr<Connection> m_x;
};

} // namespace vintrel
