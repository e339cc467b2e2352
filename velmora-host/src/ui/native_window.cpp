#include "ui/native_window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <bitset>
#include <deque>
#include <variant>

#include "ui/widgets.hpp"

// After the toolkit's headers: Xlib's macros (None, Always, Status...) would clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's X11 access (glfw3native.h would also want the XRandR headers, which nothing else needs).
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace velmora::ui {
namespace {

// GLFW reports errors through a callback; the last text is kept for the caller.
thread_local std::string last_glfw_error;

void remember_glfw_error(int, const char* description) {
  last_glfw_error = description ? description : "unknown error";
}

std::string glfw_error_text() {
  return last_glfw_error.empty() ? std::string("unknown error") : last_glfw_error;
}

// After input the toolkit needs a few frames in a row (hover, popups opening, releases).
constexpr int frames_after_input = 3;

// A window that draws only after input still looks at its close request this often, in seconds.
constexpr double close_check_period = 0.4;

// A key going down, up or repeating, as GLFW reports it.
struct KeyChange {
  int key = GLFW_KEY_UNKNOWN;
  int scancode = 0;
  int action = GLFW_PRESS;
  int mods = 0;
};

// A character typed.
struct TypedCharacter {
  unsigned code = 0;
};

using KeyEvent = std::variant<KeyChange, TypedCharacter>;

// Notes input of any kind, so that the loop draws frames at once after it, and changes of the
// screen's content scale. The toolkit's own callbacks, installed after these, call them on;
// key and character events wait in `keys` until a frame hands them to the toolkit.
struct InputWatch {
  bool seen = false;
  float scale = 1.0f;         ///< the content scale last reported
  std::deque<KeyEvent> keys;  ///< in the order they came, not yet given to the toolkit
};

InputWatch& watch_of(GLFWwindow* window) {
  return *static_cast<InputWatch*>(glfwGetWindowUserPointer(window));
}

void note_input(GLFWwindow* window) {
  watch_of(window).seen = true;
}

// The window's content scale (device pixels per logical pixel), kept within reason.
float content_scale(GLFWwindow* window) {
  float x = 1.0f, y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return std::clamp(x, 0.5f, 4.0f);
}

void watch_input(GLFWwindow* window, InputWatch& watch) {
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float x, float) {
    watch_of(w).scale = std::clamp(x, 0.5f, 4.0f);
    note_input(w);
  });
  glfwSetWindowUserPointer(window, &watch);
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
}

// The toolkit (1.86) keeps only whether each key is down, read once a frame, so a key pressed
// and let go between two frames (a quick tap while a frame is slow) would never be seen. Key
// and character events are queued instead: these callbacks replace the toolkit's own, which
// `hand_over_keys` calls at the start of a frame.
void queue_keys(GLFWwindow* window) {
  glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
    watch_of(w).keys.push_back(KeyChange{key, scancode, action, mods});
    note_input(w);
  });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned code) {
    watch_of(w).keys.push_back(TypedCharacter{code});
    note_input(w);
  });
}

// Gives the toolkit the queued events in order, up to the first that this frame can't show: a
// second change of one key (a press and its release go to two frames), or, while a text field
// takes typing, a character after a key change (the field reads a frame's characters before
// its keys). The rest wait for the next frames.
void hand_over_keys(GLFWwindow* window, std::deque<KeyEvent>& keys) {
  std::bitset<GLFW_KEY_LAST + 1> changed;
  bool typing = ImGui::GetIO().WantTextInput;
  for (; !keys.empty(); keys.pop_front()) {
    if (const auto* typed = std::get_if<TypedCharacter>(&keys.front())) {
      if (typing && changed.any()) return;
      ImGui_ImplGlfw_CharCallback(window, typed->code);
      continue;
    }
    const auto& change = std::get<KeyChange>(keys.front());
    // Repeats and keys GLFW doesn't know change no key's state.
    if (change.action != GLFW_REPEAT && change.key >= 0 && change.key <= GLFW_KEY_LAST) {
      if (changed.test(static_cast<std::size_t>(change.key))) return;
      changed.set(static_cast<std::size_t>(change.key));
    }
    ImGui_ImplGlfw_KeyCallback(window, change.key, change.scancode, change.action, change.mods);
  }
}

void set_size_limits(GLFWwindow* window, const WindowDesc& desc, float scale) {
  if (!desc.min_size) return;
  glfwSetWindowSizeLimits(window,
                          static_cast<int>(static_cast<float>(desc.min_size->first) * scale),
                          static_cast<int>(static_cast<float>(desc.min_size->second) * scale),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// The dark theme with every size of the toolkit's style (paddings, spacings, roundings) scaled.
void apply_style(float scale) {
  ImGui::GetStyle() = ImGuiStyle();
  ImGui::StyleColorsDark();
  ImGui::GetStyle().ScaleAllSizes(scale);
}

// The window keeps its logical size when the scale changes (moved to another screen).
void follow_scale(GLFWwindow* window, const WindowDesc& desc, float from, float to) {
  int width = 0, height = 0;
  glfwGetWindowSize(window, &width, &height);
  set_size_limits(window, desc, to);
  glfwSetWindowSize(window, static_cast<int>(static_cast<float>(width) * to / from),
                    static_cast<int>(static_cast<float>(height) * to / from));
  apply_style(to);
}

// The urgency hint of the window's WM_HINTS: desktops flash or mark a window that has it.
void set_urgency(GLFWwindow* window, bool on) {
  Display* display = glfwGetX11Display();
  ::Window id = glfwGetX11Window(window);
  if (!display || !id) return;
  XWMHints* hints = XGetWMHints(display, id);
  if (!hints) hints = XAllocWMHints();
  if (!hints) return;
  if (on) {
    hints->flags |= XUrgencyHint;
  } else {
    hints->flags &= ~XUrgencyHint;
  }
  XSetWMHints(display, id, hints);
  XFree(hints);
  XFlush(display);
  if (on) glfwRequestWindowAttention(window);
}

GLFWwindow* open_window(const WindowDesc& desc) {
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, desc.app_name.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, desc.app_name.c_str());
  // Shown only once its size limits are set, so that no desktop sees it without them.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // The sizes are logical: GLFW scales the first size by the screen's content scale.
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  auto* window = glfwCreateWindow(desc.width, desc.height, desc.title.c_str(), nullptr, nullptr);
  if (!window) return nullptr;
  set_size_limits(window, desc, content_scale(window));
  glfwShowWindow(window);
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  return window;
}

void render_frame(GLFWwindow* window) {
  ImGui::Render();
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  glViewport(0, 0, width, height);
  // The theme's panel colour under everything.
  auto panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(panel.x, panel.y, panel.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

// Waits for the next frame's moment: at once while frames after input are due, else until
// input or the repaint period. False when nothing needs a new frame (no repaint period and no
// input, only a look at `close`).
bool wait_for_frame(const WindowDesc& desc, int& due_frames, InputWatch& watch,
                    const std::atomic<bool>* close) {
  watch.seen = false;
  bool periodic = false;
  if (due_frames > 0) {
    --due_frames;
    glfwPollEvents();
    periodic = true;
  } else if (desc.repaint_period) {
    glfwWaitEventsTimeout(std::chrono::duration<double>(*desc.repaint_period).count());
    periodic = true;
  } else if (close) {
    glfwWaitEventsTimeout(close_check_period);
  } else {
    glfwWaitEvents();
  }
  if (watch.seen) due_frames = frames_after_input;
  return periodic || watch.seen;
}

// Builds the font atlas again when this frame shows characters it lacks.
void update_fonts(FontBook& book, const GlyphSet& glyphs, bool device_ready, float scale) {
  if (!needs_glyphs(book, glyphs, scale)) return;
  auto& io = ImGui::GetIO();
  if (device_ready) ImGui_ImplOpenGL3_DestroyFontsTexture();
  build_fonts(book, *io.Fonts, glyphs, scale);
  io.FontDefault = book.fonts.body;
  // Before the first frame the backend makes the texture itself.
  if (device_ready) ImGui_ImplOpenGL3_CreateFontsTexture();
}

void run_frames(GLFWwindow* window, const WindowDesc& desc, const WindowContent& content,
                const std::atomic<bool>* close) {
  InputWatch watch;
  watch_input(window, watch);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  queue_keys(window);
  ImGui_ImplOpenGL3_Init("#version 150");
  // Tab moves through the controls in drawing order (the toolkit's own Tab only visits text
  // fields); Escape closes menus and role boxes through the toolkit's keyboard navigation.
  auto& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  int tab_key = io.KeyMap[ImGuiKey_Tab];
  io.KeyMap[ImGuiKey_Tab] = -1;
  FontBook book = load_font_book();
  float scale = watch.scale = content_scale(window);
  apply_style(scale);
  int due_frames = frames_after_input;
  bool device_ready = false, urgent = false;
  for (bool first = true;; first = false) {
    bool draw = wait_for_frame(desc, due_frames, watch, close) || first;
    if (glfwWindowShouldClose(window) || (close && close->load())) break;
    if (!draw) continue;
    if (watch.scale != scale) {
      follow_scale(window, desc, scale, watch.scale);
      scale = watch.scale;
    }
    GlyphSet glyphs;
    content.prepare(glyphs);
    bool focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE;
    if (content.attention && content.attention() && !focused && !urgent) {
      set_urgency(window, urgent = true);
    } else if (urgent && focused) {
      set_urgency(window, urgent = false);
    }
    update_fonts(book, glyphs, device_ready, scale);
    hand_over_keys(window, watch.keys);
    // What is left is input the toolkit has yet to see: frames go on as after input.
    if (!watch.keys.empty()) due_frames = frames_after_input;
    ImGui_ImplOpenGL3_NewFrame();
    device_ready = true;
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    begin_tab_order(tab_key);
    content.draw(book.fonts);
    end_tab_order();
    render_frame(window);
    content.finish();
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  // The atlas points into the book's ranges, so the context goes first.
  ImGui::DestroyContext();
}

}  // namespace

Result<void, std::string> run_native_window(const WindowDesc& desc, const WindowContent& content,
                                            const std::atomic<bool>* close) {
  last_glfw_error.clear();
  glfwSetErrorCallback(remember_glfw_error);
  if (!glfwInit()) return unexpected(glfw_error_text());
  GLFWwindow* window = open_window(desc);
  if (!window) {
    auto error = glfw_error_text();
    glfwTerminate();
    return unexpected(error);
  }
  ImGui::CreateContext();
  auto& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // nothing of the window is remembered between runs
  io.LogFilename = nullptr;
  run_frames(window, desc, content, close);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

void set_window_clipboard(const std::string& text) {
  ImGui::SetClipboardText(text.c_str());
}

}  // namespace velmora::ui
