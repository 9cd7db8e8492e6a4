// A window of another program for the screen tests: given WM_CLASS, title
// and colour, redrawn on commands read from stdin.
//   vintrel_fakewindow CLASS TITLE WIDTH HEIGHT R G B [X Y]
// stdin: "fill R G B" | "rect X Y W H R G B" | "quit"; each answered "ok".
// Prints "ready" once the window is mapped and drawn.
#include <poll.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {
struct Rect {
    int x, y, w, h;
    unsigned color;
};

xcb_connection_t *conn;
xcb_window_t win;
xcb_gcontext_t gc;
unsigned background;
std::vector<Rect> rects;
int width, height;

unsigned rgb(int r, int g, int b)
{
    return (unsigned(r) << 16) | (unsigned(g) << 8) | unsigned(b);
}

void fill(int x, int y, int w, int h, unsigned color)
{
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &color);
    xcb_rectangle_t r {short(x), short(y), (unsigned short)w, (unsigned short)h};
    xcb_poly_fill_rectangle(conn, win, gc, 1, &r);
}

void redraw()
{
    fill(0, 0, width, height, background);
    for (const Rect &r : rects)
        fill(r.x, r.y, r.w, r.h, r.color);
    // A round trip so the drawing has reached the server before we answer.
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
}

xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 8) {
        fprintf(stderr, "usage: %s CLASS TITLE WIDTH HEIGHT R G B\n", argv[0]);
        return 2;
    }
    const std::string klass = argv[1], title = argv[2];
    width = atoi(argv[3]);
    height = atoi(argv[4]);
    background = rgb(atoi(argv[5]), atoi(argv[6]), atoi(argv[7]));

    int screenNo = 0;
    conn = xcb_connect(nullptr, &screenNo);
    if (xcb_connection_has_error(conn))
        return 1;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNo; ++i)
        xcb_screen_next(&it);
    xcb_screen_t *screen = it.data;

    win = xcb_generate_id(conn);
    const uint32_t values[] = {background, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(width), uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    if (argc >= 10) {
        // Asks the window manager for this place (user-specified position).
        uint32_t hints[18] = {};
        hints[0] = 1 | 2; // USPosition | USSize
        hints[1] = uint32_t(atoi(argv[8]));
        hints[2] = uint32_t(atoi(argv[9]));
        hints[3] = uint32_t(width);
        hints[4] = uint32_t(height);
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            18, hints);
        const uint32_t pos[] = {hints[1], hints[2]};
        xcb_configure_window(conn, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
    }
    std::string wmClass = klass + '\0' + klass + '\0';
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(wmClass.size()), wmClass.data());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(title.size()), title.data());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Kept above other windows so that other tests' windows do not cover it.
    const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &above);
    gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, win, 0, nullptr);
    xcb_map_window(conn, win);
    xcb_flush(conn);

    bool ready = false;
    std::string input;
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(conn)) {
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_EXPOSE) {
                redraw();
                if (!ready) {
                    ready = true;
                    printf("ready\n");
                    fflush(stdout);
                }
            }
            free(e);
        }
        if (xcb_connection_has_error(conn))
            return 1;
        xcb_flush(conn);
        if (poll(fds, ready ? 2 : 1, -1) < 0)
            continue;
        if (!(fds[1].revents & (POLLIN | POLLHUP)))
            continue;
        char buf[256];
        const ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            return 0;
        input.append(buf, size_t(n));
        size_t nl;
        while ((nl = input.find('\n')) != std::string::npos) {
            const std::string line = input.substr(0, nl);
            input.erase(0, nl + 1);
            int x, y, w, h, r, g, b;
            if (line == "quit")
                return 0;
            if (sscanf(line.c_str(), "fill %d %d %d", &r, &g, &b) == 3) {
                background = rgb(r, g, b);
                rects.clear();
            } else if (sscanf(line.c_str(), "rect %d %d %d %d %d %d %d", &x, &y, &w, &h, &r, &g, &b) == 7) {
                rects.push_back({x, y, w, h, rgb(r, g, b)});
            }
            redraw();
            printf("ok\n");
            fflush(stdout);
        }
    }
}
