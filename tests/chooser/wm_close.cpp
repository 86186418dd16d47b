// wm-close WINDOW: asks the X client owning WINDOW to close it, the way a
// window manager does: a WM_PROTOCOLS client message carrying
// WM_DELETE_WINDOW. The window itself is left alone.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: wm-close WINDOW\n", stderr);
        return 2;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long window = std::strtoul(argv[1], &end, 0);
    if (errno != 0 || end == argv[1] || *end != '\0' || window == 0) {
        std::fprintf(stderr, "wm-close: bad window id: %s\n", argv[1]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("wm-close: cannot open display\n", stderr);
        return 1;
    }

    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(display, window, False, NoEventMask, &event) == 0) {
        std::fputs("wm-close: cannot send the close request\n", stderr);
        return 1;
    }
    // XSync rather than XFlush: a bad window id shows up here as an X error,
    // which ends the program with a non-zero status.
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
