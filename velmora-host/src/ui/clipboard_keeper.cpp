#include "ui/clipboard_keeper.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <vector>

namespace velmora::ui {
namespace {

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

// The child: takes the clipboard, says so, and serves the text until another program takes
// the clipboard over (or the limit's alarm ends the process). Gives its exit status.
int serve(const std::string& text, const std::function<void(char)>& reply) {
  if (text.empty()) return 0;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window root = DefaultRootWindow(d);
  Window owner = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);  // never mapped
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Atom targets = XInternAtom(d, "TARGETS", False);
  std::vector<Atom> text_targets{XInternAtom(d, "UTF8_STRING", False),
                                 XInternAtom(d, "text/plain;charset=utf-8", False),
                                 XInternAtom(d, "TEXT", False), XA_STRING};
  XSetSelectionOwner(d, clipboard, owner, CurrentTime);
  bool owned = XGetSelectionOwner(d, clipboard) == owner;
  reply(static_cast<char>(owned ? 1 : 0));
  if (!owned) return 1;
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == SelectionClear) return 0;  // someone else copied something
    if (event.type == SelectionRequest) {
      answer_request(d, event.xselectionrequest, text, text_targets, targets);
    }
  }
}

}  // namespace

ClipboardKeeper start_clipboard_keeper() {
  return platform::fork_helper(std::chrono::seconds(keep_limit), serve);
}

bool keep_clipboard(ClipboardKeeper& keeper, const std::string& text) {
  if (keeper.pid < 0) return false;
  const bool sent = platform::send_to_helper(keeper, text);
  auto owned = platform::read_helper_reply(keeper, std::chrono::seconds(2));
  keeper.pid = -1;  // lives on by itself
  return sent && owned == 1;
}

void release_clipboard_keeper(ClipboardKeeper& keeper) {
  platform::end_helper(keeper);  // it ends as soon as it reads the closed pipe
}

}  // namespace velmora::ui
