#include "ui/clipboard_keeper.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace velmora::ui {
namespace {

// Reads the whole text from `fd` until the other end closes it.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

void answer_request(Display* d, const XSelectionRequestEvent& request, const std::string& text,
                    const std::vector<Atom>& text_targets, Atom targets) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  // Old clients name no property: the target stands in for it.
  Atom property = request.property == None ? request.target : request.property;
  reply.property = None;
  if (request.target == targets) {
    std::vector<Atom> offered = text_targets;
    offered.push_back(targets);
    XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()),
                    static_cast<int>(offered.size()));
    reply.property = property;
  } else {
    for (Atom target : text_targets) {
      if (target != request.target) continue;
      XChangeProperty(d, request.requestor, property, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
      reply.property = property;
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

// The child: waits for the text, takes the clipboard, says so, and serves it until another
// program takes it over (or the limit's alarm ends the process).
[[noreturn]] void serve(int from_parent, int to_parent) {
  auto text = read_all(from_parent);
  ::close(from_parent);
  if (text.empty()) ::_exit(0);
  Display* d = XOpenDisplay(nullptr);
  if (!d) ::_exit(1);
  Window root = DefaultRootWindow(d);
  Window owner = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);  // never mapped
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  std::vector<Atom> text_targets{XInternAtom(d, "UTF8_STRING", False),
                                 XInternAtom(d, "text/plain;charset=utf-8", False),
                                 XInternAtom(d, "TEXT", False), XA_STRING};
  XSetSelectionOwner(d, clipboard, owner, CurrentTime);
  bool owned = XGetSelectionOwner(d, clipboard) == owner;
  char ack = owned ? 1 : 0;
  (void)!::write(to_parent, &ack, 1);
  ::close(to_parent);
  if (!owned) ::_exit(1);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionClear) ::_exit(0);  // someone else copied something
    if (event.type == SelectionRequest) {
      answer_request(d, event.xselectionrequest, text, text_targets, targets);
    }
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ClipboardKeeper start_clipboard_keeper() {
  ClipboardKeeper keeper;
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return keeper;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return keeper;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own, none of the parent's descriptors, and an end at the limit.
    ::setsid();
    int keep_in = down[0], keep_out = up[1];
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) {
      if (fd != keep_in && fd != keep_out) ::close(fd);
    }
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(std::chrono::seconds(keep_limit).count()));
    serve(keep_in, keep_out);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return keeper;
  }
  keeper.pid = pid;
  keeper.to_child = down[1];
  keeper.from_child = up[0];
  return keeper;
}

bool keep_clipboard(ClipboardKeeper& keeper, const std::string& text) {
  if (keeper.pid < 0) return false;
  std::size_t sent = 0;
  while (sent < text.size()) {
    auto wrote = ::write(keeper.to_child, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  close_fd(keeper.to_child);
  pollfd wait{keeper.from_child, POLLIN, 0};
  char ack = 0;
  bool owned = sent == text.size() && ::poll(&wait, 1, 2000) == 1 &&
               ::read(keeper.from_child, &ack, 1) == 1 && ack == 1;
  close_fd(keeper.from_child);
  keeper.pid = -1;  // lives on by itself
  return owned;
}

void release_clipboard_keeper(ClipboardKeeper& keeper) {
  if (keeper.pid < 0) return;
  close_fd(keeper.to_child);
  close_fd(keeper.from_child);
  ::waitpid(keeper.pid, nullptr, 0);  // it ends as soon as it reads the closed pipe
  keeper.pid = -1;
}

}  // namespace velmora::ui
