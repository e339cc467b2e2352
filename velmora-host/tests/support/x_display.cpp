/*
 * Drives a private Xvfb display for window tests. XServer starts the server, and the free
 * functions open a short X connection per call to find top-level windows by title, read their
 * size, class and size hints, capture their pixels, and send close, resize, focus and property
 * changes. Pointer, keyboard and clipboard actions go through xdotool and xclip, with DISPLAY set
 * only for that tool. A captured picture is a run of RGB bytes, row by row, which write_png packs
 * into a PNG with zlib. Helpers that talk to X do nothing, or return nothing or false, when the
 * display can't be opened.
 */
#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "platform/child_process.hpp"
#include "support/hang_limit.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// Runs a tool with DISPLAY set; its standard output, or none when it failed.
std::optional<std::string> run_tool(const std::string& display, std::vector<std::string> args) {
  // The variable becomes env's first argument, so only the tool sees it and this process's
  // environment stays as it was.
  args.insert(args.begin(), "DISPLAY=" + display);
  auto run = platform::run_to_end("/usr/bin/env", args, 10s);
  // A tool that can't start, runs past 10 seconds or exits with a non-zero code gives no output.
  if (!run || run->status.code != 0) return std::nullopt;
  return run->out;
}

int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

// An X connection for one helper call. Windows of other programs may go at any moment, between
// listing them and reading their properties: the failed call then gives nothing, rather than
// Xlib's default handler ending this process.
struct Connection {
  explicit Connection(const std::string& display)
      : d(XOpenDisplay(display.c_str())), old_handler(XSetErrorHandler(ignore_x_error)) {}
  ~Connection() {
    if (d) XCloseDisplay(d);
    XSetErrorHandler(old_handler);
  }
  Display* d;
  XErrorHandler old_handler;
};

std::string text_property(Display* d, Window w, const char* name, const char* type) {
  Atom property = XInternAtom(d, name, False);
  Atom wanted = XInternAtom(d, type, False);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // Asks for at most 4096 32-bit units, which is 16384 bytes of 8-bit text; a longer title comes
  // back cut.
  if (XGetWindowProperty(d, w, property, 0, 4096, False, wanted, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    // A property of another type or format leaves the text empty, the same as a missing one.
    if (actual == wanted && format == 8) text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return text;
}

std::string window_title(Display* d, Window w) {
  auto title = text_property(d, w, "_NET_WM_NAME", "UTF8_STRING");
  // Prefers the UTF-8 title and falls back to the older Latin-1 one only when the first is missing
  // or empty.
  return title.empty() ? text_property(d, w, "WM_NAME", "STRING") : title;
}

std::optional<XWindowFacts> facts_of(Display* d, Window w) {
  XWindowAttributes attributes{};
  // Windows that are unmapped or inside an unmapped parent give no facts, even when their title
  // matches.
  if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  XWindowFacts facts;
  facts.id = w;
  facts.title = window_title(d, w);
  facts.width = attributes.width;
  facts.height = attributes.height;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) facts.class_name = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XSizeHints size{};
  long supplied = 0;
  // A minimum size is reported only when the window set the PMinSize flag; otherwise min_size
  // stays empty.
  if (XGetWMNormalHints(d, w, &size, &supplied) && (size.flags & PMinSize)) {
    facts.min_size = std::pair{size.min_width, size.min_height};
  }
  return facts;
}

std::optional<XWindowFacts> find_window(const std::string& display, const std::string& title) {
  Connection c(display);
  if (!c.d) return std::nullopt;
  Window root = DefaultRootWindow(c.d), parent = 0, *children = nullptr;
  unsigned count = 0;
  // Only direct children of the root are searched, so a window that a window manager has
  // reparented would not be found.
  if (!XQueryTree(c.d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<XWindowFacts> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    // Titles must match exactly. A match that isn't viewable leaves found empty, and the search
    // goes on to later windows.
    if (window_title(c.d, children[i]) == title) found = facts_of(c.d, children[i]);
  }
  if (children) XFree(children);
  return found;
}

// Writes big-endian, the byte order PNG needs: 0x01020304 becomes the bytes 01 02 03 04.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Writes a PNG chunk: the data length, then the type and data, then a CRC-32 over type and data
// together. An empty IEND chunk comes to 12 bytes.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

XServer::XServer() {
  // All three tools are needed, because the helpers below call xdotool and xclip; without them ok
  // stays false.
  if (!executable("/usr/bin/Xvfb") || !executable("/usr/bin/xdotool") ||
      !executable("/usr/bin/xclip")) {
    return;
  }
  // A server that reported its display but takes no connection is replaced by another.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    if (!start_server()) continue;
    // Each attempt waits up to 100 tries of 100 ms, about 10 seconds, for a connection before the
    // server is stopped and another is started.
    for (int wait = 0; wait < 100 && !ok; ++wait) {
      Connection c(display);
      ok = c.d != nullptr;
      if (!ok) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      // A key held longer than the repeat delay would repeat: press_key's down and up can reach
      // the server well apart on a loaded machine (a sanitizer build), and a repeated Tab moves
      // the focus one control too far. The server keeps the setting for every later client
      // (-noreset).
      XAutoRepeatOff(c.d);
      XSync(c.d, False);
    }
    if (!ok) stop_server();
  }
}

// Forks Xvfb with the write end of a pipe as its -displayfd, then reads the display number that
// the server writes there.
bool XServer::start_server() {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The server's standard streams go to /dev/null, so it never writes into the test's output.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // The write end isn't close-on-exec, so its number stays valid in the exec'd server.
    auto fd = std::to_string(ready[1]);
    // Without -noreset the server starts over each time its last client leaves, refusing
    // connections meanwhile; the helpers here connect and leave all the time.
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "2560x1600x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  // Xvfb writes its display number and a line feed once it accepts connections.
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  // Each byte may take up to 30 seconds. A timeout, a poll error or end of file ends the loop with
  // what was read so far.
  while (::poll(&wait, 1, 30000) == 1) {
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  ::close(ready[0]);
  if (number.empty()) {
    stop_server();
    return false;
  }
  // For example, "1" followed by a line feed gives the display ":1".
  display = ":" + number;
  return true;
}

void XServer::stop_server() {
  // A pid of -1 after a stop makes later calls, such as the destructor's after a failed attempt,
  // do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

XServer::~XServer() {
  stop_server();
}

DisplayVariable::DisplayVariable(const std::string& display) {
  // Remembers whether DISPLAY was set at all, so the destructor can either restore it or remove
  // it.
  if (const char* value = std::getenv("DISPLAY")) old = value;
  ::setenv("DISPLAY", display.c_str(), 1);
}

DisplayVariable::~DisplayVariable() {
  if (old) {
    ::setenv("DISPLAY", old->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

std::optional<XWindowFacts> wait_window(const std::string& display, const std::string& title,
                                        std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + hang_limit(limit);
  // Checks at least once, even with a zero limit, then polls every 50 ms until the limit as
  // adjusted by hang_limit.
  do {
    if (auto found = find_window(display, title)) return found;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

bool window_exists(const std::string& display, const std::string& title) {
  return find_window(display, title).has_value();
}

Picture::Pixel Picture::at(int x, int y) const {
  // Pixels are stored row after row, 3 bytes each. In a picture 10 wide, (2, 1) starts at (1 × 10
  // + 2) × 3 = 36.
  auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
            static_cast<std::size_t>(x)) *
           3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<Picture> capture_window(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.d) return std::nullopt;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(c.d, window, &attributes)) return std::nullopt;
  XImage* image = XGetImage(c.d, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Picture picture{attributes.width, attributes.height, {}};
  // The buffer ends up width × height × 3 bytes, the layout that at and write_png index into.
  picture.rgb.reserve(static_cast<std::size_t>(picture.width * picture.height * 3));
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // The masks and fixed shifts pick out red, green and blue as bytes in that order.
      unsigned long pixel = XGetPixel(image, x, y);
      picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->red_mask) >> 16));
      picture.rgb.push_back(static_cast<std::uint8_t>((pixel & image->green_mask) >> 8));
      picture.rgb.push_back(static_cast<std::uint8_t>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return picture;
}

bool write_png(const fs::path& path, const Picture& picture) {
  std::string rows;
  auto row_bytes = static_cast<std::size_t>(picture.width) * 3;
  for (int y = 0; y < picture.height; ++y) {
    // Each row gets a zero filter byte in front, so a width of 4 gives 13 bytes per row in the
    // compressed data.
    rows += '\0';  // no filter
    rows.append(reinterpret_cast<const char*>(picture.rgb.data()) + y * row_bytes, row_bytes);
  }
  // compressBound is the largest size compress2 can produce. The buffer is then cut to the size
  // actually written.
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 6) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(picture.width));
  put_u32(header, static_cast<std::uint32_t>(picture.height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::error_code ec;
  // Makes the target folder first. An error there only shows up as a failed write below.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out << png;
  // False when the file couldn't be opened or written.
  return static_cast<bool>(out);
}

fs::path screenshot_dir() {
  // Screenshots go into a folder next to the build's binary folder.
  return fs::path(VELMORA_BIN_DIR).parent_path() / "screenshots";
}

void close_window(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.d) return;
  // Asks the window to close the way a window manager's close button would; the program may still
  // refuse.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(c.d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(c.d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(c.d, window, False, NoEventMask, &event);
  XFlush(c.d);
}

void resize_window(const std::string& display, unsigned long window, int width, int height) {
  Connection c(display);
  if (!c.d) return;
  XResizeWindow(c.d, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(c.d);
}

void hover_at(const std::string& display, unsigned long window, int x, int y) {
  run_tool(display, {"xdotool", "mousemove", "--window", std::to_string(window), std::to_string(x),
                     std::to_string(y)});
}

void click_at(const std::string& display, unsigned long window, int x, int y) {
  hover_at(display, window, x, y);
  // The second pause keeps the press and the release apart as separate events.
  std::this_thread::sleep_for(150ms);  // the window sees the pointer arrive first
  run_tool(display, {"xdotool", "mousedown", "1"});
  std::this_thread::sleep_for(100ms);
  run_tool(display, {"xdotool", "mouseup", "1"});
}

void press_key(const std::string& display, const std::string& key) {
  run_tool(display, {"xdotool", "key", key});
}

void key_down(const std::string& display, const std::string& key) {
  run_tool(display, {"xdotool", "keydown", key});
}

void key_up(const std::string& display, const std::string& key) {
  run_tool(display, {"xdotool", "keyup", key});
}

void focus_window(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.d) return;
  // RevertToNone leaves focus on nothing if the window goes away, instead of passing it to another
  // window.
  XSetInputFocus(c.d, window, RevertToNone, CurrentTime);
  XFlush(c.d);
}

void focus_nothing(const std::string& display) {
  Connection c(display);
  if (!c.d) return;
  XSetInputFocus(c.d, None, RevertToNone, CurrentTime);
  XFlush(c.d);
}

bool urgency_hint(const std::string& display, unsigned long window) {
  Connection c(display);
  if (!c.d) return false;
  // A window without WM hints counts as not urgent.
  XWMHints* hints = XGetWMHints(c.d, window);
  if (!hints) return false;
  bool urgent = (hints->flags & XUrgencyHint) != 0;
  XFree(hints);
  return urgent;
}

void set_xft_dpi(const std::string& display, int dpi) {
  Connection c(display);
  if (!c.d) return;
  auto text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
  // Replaces the root's whole resource property with this single line, so any other resources set
  // there are dropped.
  XChangeProperty(c.d, DefaultRootWindow(c.d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
  // XSync waits until the server has stored the property, so a program started next reads the new
  // value.
  XSync(c.d, False);
}

void put_clipboard(const std::string& display, const std::string& text) {
  // The file name depends only on the process id, so calls from one test process reuse and
  // overwrite the same file.
  auto file = fs::temp_directory_path() / ("velmora-clip-" + std::to_string(::getpid()));
  std::ofstream(file) << text;
  // xclip stays behind to serve the text; it must not hold on to our output pipe.
  run_tool(display,
           {"sh", "-c", "xclip -selection clipboard -i \"$0\" > /dev/null 2>&1 < /dev/null",
            file.string()});
  fs::remove(file);
}

std::optional<std::string> clipboard_text(const std::string& display) {
  auto text = run_tool(display, {"xclip", "-o", "-selection", "clipboard"});
  // The output is read as lines, each given a line feed.
  if (text && text->ends_with('\n')) text->pop_back();
  return text;
}

std::size_t distinct_colours(const Picture& picture) {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3) {
    // Packs each pixel into one 24-bit value, so (1, 2, 3) becomes 0x010203. A trailing partial
    // pixel is left out.
    colours.insert(static_cast<std::uint32_t>(picture.rgb[i]) << 16 |
                   static_cast<std::uint32_t>(picture.rgb[i + 1]) << 8 | picture.rgb[i + 2]);
  }
  return colours.size();
}

void keep_gl_drivers_loaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* found) {
        // The main program's entry has an empty name, so the null check covers it.
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        if (path.find("/dri/") != std::string::npos) {
          static_cast<std::vector<std::string>*>(found)->push_back(path);
        }
        // Returning 0 keeps the iteration going over every loaded object.
        return 0;
      },
      &drivers);
  // RTLD_NOLOAD only marks what is already loaded; the extra reference is never dropped.
  for (const auto& path : drivers)
    (void)dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace velmora::testing
