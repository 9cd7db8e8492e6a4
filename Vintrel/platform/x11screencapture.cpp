#include "x11screencapture.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

namespace vintrel {

struct X11ScreenCapture::Connection {
    xcb_connection_t *conn = nullptr;
    xcb_ewmh_connection_t ewmh {};
    bool ewmhReady = false;
    int screen = 0;
    xcb_window_t root = 0;

    ~Connection()
    {
        if (ewmhReady)
            xcb_ewmh_connection_wipe(&ewmh);
        if (conn)
            xcb_disconnect(conn);
    }
};

X11ScreenCapture::X11ScreenCapture() = default;
X11ScreenCapture::~X11ScreenCapture() = default;

bool X11ScreenCapture::sessionAllowsCapture()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland"))
        return false;
    return true;
}

bool X11ScreenCapture::accessAllowed() const
{
    return sessionAllowsCapture();
}

bool X11ScreenCapture::connect()
{
    if (m_x && !xcb_connection_has_error(m_x->conn))
        return true;
    m_x.reset();
    if (!sessionAllowsCapture())
        return false;
    auto x = std::make_unique<Connection>();
    x->conn = xcb_connect(nullptr, &x->screen);
    if (!x->conn || xcb_connection_has_error(x->conn))
        return false;
    xcb_intern_atom_cookie_t *cookies = xcb_ewmh_init_atoms(x->conn, &x->ewmh);
    if (!cookies || !xcb_ewmh_init_atoms_replies(&x->ewmh, cookies, nullptr))
        return false;
    x->ewmhReady = true;
    if (x->screen < 0 || x->screen >= x->ewmh.nb_screens)
        return false;
    x->root = x->ewmh.screens[x->screen]->root;
    m_x = std::move(x);
    return true;
}

namespace {

template <class T>
struct Reply {
    T *p = nullptr;
    explicit Reply(T *reply) : p(reply) {}
    ~Reply() { free(p); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::pair<QString, QString> wmClassOf(xcb_connection_t *conn, xcb_window_t win)
{
    Reply reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 512), nullptr));
    if (!reply || reply->format != 8)
        return {};
    const char *data = static_cast<const char *>(xcb_get_property_value(reply.p));
    const int len = xcb_get_property_value_length(reply.p);
    const QByteArray bytes(data, len);
    const qsizetype nul = bytes.indexOf('\0');
    if (nul < 0)
        return {QString::fromLocal8Bit(bytes), QString()};
    QByteArray rest = bytes.mid(nul + 1);
    if (rest.endsWith('\0'))
        rest.chop(1);
    return {QString::fromLocal8Bit(bytes.left(nul)), QString::fromLocal8Bit(rest)};
}

std::optional<QString> legacyNameOf(xcb_connection_t *conn, xcb_window_t win)
{
    Reply reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, win, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!reply || reply->format != 8 || reply->type == XCB_NONE)
        return std::nullopt;
    const char *data = static_cast<const char *>(xcb_get_property_value(reply.p));
    return QString::fromUtf8(data, xcb_get_property_value_length(reply.p));
}

} // namespace

QList<X11ScreenCapture::Entry> X11ScreenCapture::stack()
{
    QList<Entry> entries;
    if (!connect())
        return entries;
    xcb_connection_t *conn = m_x->conn;
    xcb_ewmh_connection_t *ewmh = &m_x->ewmh;

    QList<xcb_window_t> windows;
    xcb_ewmh_get_windows_reply_t list {};
    if (xcb_ewmh_get_client_list_stacking_reply(ewmh, xcb_ewmh_get_client_list_stacking(ewmh, m_x->screen),
                                                &list, nullptr)) {
        for (uint32_t i = 0; i < list.windows_len; ++i)
            windows.append(list.windows[i]);
        xcb_ewmh_get_windows_reply_wipe(&list);
    } else {
        // No EWMH window manager: the root's children, bottom-most first.
        Reply tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, m_x->root), nullptr));
        if (!tree)
            return entries;
        const xcb_window_t *children = xcb_query_tree_children(tree.p);
        for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i)
            windows.append(children[i]);
    }

    const auto ownPid = static_cast<qint64>(::getpid());
    for (xcb_window_t win : std::as_const(windows)) {
        // Send every request for this window before waiting for the first answer.
        const auto attrCookie = xcb_get_window_attributes(conn, win);
        const auto geoCookie = xcb_get_geometry(conn, win);
        const auto posCookie = xcb_translate_coordinates(conn, win, m_x->root, 0, 0);
        const auto nameCookie = xcb_ewmh_get_wm_name(ewmh, win);
        const auto pidCookie = xcb_ewmh_get_wm_pid(ewmh, win);
        const auto extentsCookie = xcb_ewmh_get_frame_extents(ewmh, win);
        const auto stateCookie = xcb_ewmh_get_wm_state(ewmh, win);

        Reply attr(xcb_get_window_attributes_reply(conn, attrCookie, nullptr));
        Reply geo(xcb_get_geometry_reply(conn, geoCookie, nullptr));
        Reply pos(xcb_translate_coordinates_reply(conn, posCookie, nullptr));
        std::optional<QString> title;
        xcb_ewmh_get_utf8_strings_reply_t name {};
        if (xcb_ewmh_get_wm_name_reply(ewmh, nameCookie, &name, nullptr)) {
            title = QString::fromUtf8(name.strings, name.strings_len);
            xcb_ewmh_get_utf8_strings_reply_wipe(&name);
        }
        uint32_t pid = 0;
        const bool hasPid = xcb_ewmh_get_wm_pid_reply(ewmh, pidCookie, &pid, nullptr);
        xcb_ewmh_get_extents_reply_t extents {};
        const bool hasExtents = xcb_ewmh_get_frame_extents_reply(ewmh, extentsCookie, &extents, nullptr);
        bool hidden = false;
        xcb_ewmh_get_atoms_reply_t state {};
        if (xcb_ewmh_get_wm_state_reply(ewmh, stateCookie, &state, nullptr)) {
            for (uint32_t i = 0; i < state.atoms_len; ++i)
                hidden = hidden || state.atoms[i] == ewmh->_NET_WM_STATE_HIDDEN;
            xcb_ewmh_get_atoms_reply_wipe(&state);
        }
        if (!attr || !geo || !pos)
            continue; // gone meanwhile
        if (!title)
            title = legacyNameOf(conn, win);
        const auto [instance, klass] = wmClassOf(conn, win);

        Entry e;
        e.client = QRect(pos->dst_x, pos->dst_y, geo->width, geo->height);
        e.outer = hasExtents ? e.client.adjusted(-int(extents.left), -int(extents.top), int(extents.right),
                                                 int(extents.bottom))
                             : e.client;
        e.own = hasPid && qint64(pid) == ownPid;
        e.window.id = win;
        e.window.onScreen = attr->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
        e.window.title = title;
        e.window.wmInstance = instance;
        e.window.wmClass = klass;
        e.window.pid = hasPid ? qint64(pid) : 0;
        entries.append(e);
    }
    return entries;
}

namespace {

QScreen *screenAt(const QRect &nativeRect)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *s : screens) {
        const qreal dpr = s->devicePixelRatio();
        const QRect g = s->geometry();
        const QRect native(QPoint(qRound(g.x() * dpr), qRound(g.y() * dpr)), g.size() * dpr);
        if (native.contains(nativeRect.center()))
            return s;
    }
    return QGuiApplication::primaryScreen();
}

qreal pointScale(const QRect &nativeRect)
{
    QScreen *s = screenAt(nativeRect);
    return s ? s->devicePixelRatio() : 1.0;
}

// Blanks the parts of `image` (whose top-left is at `origin` in root
// coordinates, in device pixels) that `region` covers.
QImage blanked(QImage image, const QRegion &region, const QPoint &origin)
{
    if (region.isEmpty())
        return image;
    image = image.convertToFormat(QImage::Format_RGB32);
    QPainter p(&image);
    for (const QRect &r : region.translated(-origin))
        p.fillRect(r, Qt::black);
    return image;
}

} // namespace

std::optional<ShareableContent> X11ScreenCapture::shareableContent()
{
    if (!connect())
        return std::nullopt;
    ShareableContent content;
    const QList<Entry> entries = stack();
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        // Our own windows are never the meeting.
        if (it->own)
            continue;
        ShareableWindow w = it->window;
        const qreal dpr = pointScale(it->client);
        w.frame = QRectF(it->client.x() / dpr, it->client.y() / dpr, it->client.width() / dpr,
                         it->client.height() / dpr);
        content.windows.append(w);
    }
    QScreen *primary = QGuiApplication::primaryScreen();
    for (QScreen *s : QGuiApplication::screens())
        content.displays.append({s->name(), QRectF(s->geometry()), s == primary});
    return content;
}

QImage X11ScreenCapture::captureWindow(const ShareableWindow &window)
{
    const QList<Entry> entries = stack();
    qsizetype index = -1;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].window.id == window.id)
            index = i;
    }
    if (index < 0 || !entries[index].window.onScreen)
        return QImage();
    const QRect client = entries[index].client;
    QScreen *screen = screenAt(client);
    if (!screen)
        return QImage();
    QImage picture = screen->grabWindow(window.id).toImage();
    if (picture.isNull())
        return QImage();
    // Without compositing a grab shows whatever lies on top; blank it so the
    // picture holds that window alone.
    QRegion over;
    for (qsizetype i = index + 1; i < entries.size(); ++i) {
        if (entries[i].window.onScreen)
            over += entries[i].outer.intersected(client);
    }
    return blanked(picture, over, client.topLeft());
}

QImage X11ScreenCapture::captureDisplay(const ShareableDisplay &display)
{
    QScreen *screen = nullptr;
    for (QScreen *s : QGuiApplication::screens()) {
        if (s->name() == display.id)
            screen = s;
    }
    if (!screen || !connect())
        return QImage();
    // Our own windows (and their frames), except where another window lies
    // over them, are blanked.
    const QList<Entry> entries = stack();
    QRegion own;
    for (const Entry &e : entries) {
        if (!e.window.onScreen)
            continue;
        if (e.own)
            own += e.outer;
        else
            own -= e.outer;
    }
    QImage picture = screen->grabWindow(0).toImage();
    if (picture.isNull())
        return QImage();
    const qreal dpr = screen->devicePixelRatio();
    const QPoint origin(qRound(screen->geometry().x() * dpr), qRound(screen->geometry().y() * dpr));
    return blanked(picture, own, origin);
}

} // namespace vintrel
