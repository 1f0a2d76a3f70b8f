// korvane top: taking and restoring the terminal.
#include "terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace korvane_top {

namespace {

// Takes over the terminal through ncurses and turns keys and window resizes into one descriptor a
// caller can wait on. The resize handler writes a byte to a pipe, and an epoll descriptor joins
// that pipe with standard input. When it becomes readable, takeResize drains the pipe and nextKey
// reads the keys. The pipe is process-wide and stays open after a Terminal is destroyed, so a
// later one reuses it.
int resizeRead = -1, resizeWrite = -1;

void onResize(int) {
    // The signal can land between a failed call and its errno check in the interrupted code, so
    // errno is put back on the way out.
    const int saved = errno;
    const char byte = 0;
    if (write(resizeWrite, &byte, 1) < 0) {
        // a full pipe already says so
    }
    errno = saved;
}

// Whether TERM names a terminal description that can place the cursor; reads the terminfo
// database only, writing nothing.
bool usableTerm() {
    const char *term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') return false;
    int error = 0;
    if (setupterm(term, STDOUT_FILENO, &error) != OK) return false;
    const char *move = tigetstr("cup");
    // tigetstr gives null for an absent capability and (char *)-1 for a name that is not a string
    // capability; neither can place the cursor.
    const bool usable = move != nullptr && move != reinterpret_cast<char *>(-1);
    del_curterm(cur_term);
    cur_term = nullptr;
    return usable;
}

// A resize writes to a pipe; installed before ncurses starts, so it keeps this handler.
bool catchResize() {
    if (resizeRead < 0) {
        int fds[2];
        // Non-blocking at both ends: the handler can't hang on a full pipe, and takeResize's read
        // loop ends once the pipe is empty.
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        resizeRead = fds[0];
        resizeWrite = fds[1];
    }
    struct sigaction action = {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
}

// One descriptor that is readable when the keyboard or the resize pipe is.
int makeWake() {
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return -1;
    for (int watched : {STDIN_FILENO, resizeRead}) {
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = watched;
        if (epoll_ctl(fd, EPOLL_CTL_ADD, watched, &event) != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

const int Terminal::ResizeKey = KEY_RESIZE;
const int Terminal::BackTabKey = KEY_BTAB;

SpecialKeys Terminal::specialKeys() {
    SpecialKeys keys;
    keys.backTab = KEY_BTAB;
    keys.up = KEY_UP;
    keys.down = KEY_DOWN;
    keys.pageUp = KEY_PPAGE;
    keys.pageDown = KEY_NPAGE;
    keys.home = KEY_HOME;
    keys.end = KEY_END;
    keys.enter = KEY_ENTER;
    keys.backspace = KEY_BACKSPACE;
    keys.left = KEY_LEFT;
    keys.right = KEY_RIGHT;
    return keys;
}

Terminal::Terminal() {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return;
    std::setlocale(LC_ALL, "");
    if (!usableTerm() || !catchResize()) return;
    wake_ = makeWake();
    // From here on a failure leaves screen_ null, so ok() is false, while the destructor still
    // closes wake_.
    if (wake_ < 0) return;
    // newterm returns null on failure, where initscr would end the process.
    SCREEN *screen = newterm(nullptr, stdout, stdin);
    if (screen == nullptr) return;
    screen_ = screen;
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    // getch returns ERR at once when no key waits, which lets a caller read keys until nextKey
    // gives -1.
    nodelay(stdscr, TRUE);
    // Milliseconds ncurses waits after an Escape byte to tell the Escape key from the start of a
    // function key's sequence.
    set_escdelay(25);
    curs_set(0);
    if (has_colors() && start_color() == OK) {
        use_default_colors();
        colours_ = COLORS >= 8;
    }
}

Terminal::~Terminal() {
    if (screen_ != nullptr) {
        endwin();
        delscreen(static_cast<SCREEN *>(screen_));
    }
    if (wake_ >= 0) close(wake_);
}

int Terminal::nextKey() {
    const int key = getch();
    return key == ERR ? -1 : key;
}

// Resizes that piled up are drained together and give one true. The size is asked from the
// terminal now, so only the latest counts; if it can't be read or is zero, the screen keeps its
// old size but the result is still true.
bool Terminal::takeResize() {
    char bytes[64];
    bool resized = false;
    while (read(resizeRead, bytes, sizeof bytes) > 0) resized = true;
    if (!resized) return false;
    winsize size = {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
    return true;
}

}  // namespace korvane_top
