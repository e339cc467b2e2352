/*
 * Runs the program's two windows on `run_native_window`, each through three lambdas that share the
 * function's locals by reference. `prepare` rebuilds the view from the state and collects its
 * characters, `draw` lays the view out and records clicks, and `finish` applies those clicks once
 * the frame is shown, then hands the view and draw log to the watcher. The host window repaints
 * every 400 ms even without input; the invite window draws only after input.
 */
#include "ui/run_gui.hpp"

#include <imgui.h>

#include <set>

#include "ui/clipboard_keeper.hpp"
#include "ui/host_window.hpp"
#include "ui/native_window.hpp"

namespace velmora::ui {
namespace {

using namespace std::chrono_literals;

HostError window_error(const std::string& toolkit_text) {
  // The error carries only the text, with its second field left empty.
  return HostError{"window failed: " + toolkit_text, {}};
}

// Opens a toolkit window over the whole native window with the given inner margins; false when
// nothing needs drawing.
bool begin_full_window(const char* name, ImVec2 margins) {
  const auto* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margins);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  constexpr auto flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  // The toolkit needs `ImGui::End` even when this returns false, which is why both callers call it
  // unconditionally.
  bool visible = ImGui::Begin(name, nullptr, flags);
  // The pushed styles are read by `Begin`, so they can be popped right after it.
  ImGui::PopStyleVar(3);
  return visible;
}

// Adds every text the host view can show, so the font atlas is rebuilt before a frame that uses
// new characters.
void add_view_glyphs(GlyphSet& glyphs, const HostView& view) {
  for (const auto* text : {&view.session_name, &view.sharing_line, &view.project_dir,
                           &view.invite.copy_label, &view.invite.status.text, &view.invite.key_line,
                           &view.requests_heading, &view.people_heading}) {
    add_glyphs(glyphs, *text);
  }
  if (view.invite.local_line) add_glyphs(glyphs, *view.invite.local_line);
  for (const auto& r : view.requests) {
    for (const auto* text : {&r.name, &r.code, &r.detail}) add_glyphs(glyphs, *text);
  }
  for (const auto& person : view.people) {
    for (const auto* text : {&person.name, &person.hover}) add_glyphs(glyphs, *text);
    if (person.block_label) add_glyphs(glyphs, *person.block_label);
  }
  for (const auto& row : view.more.allowed) add_glyphs(glyphs, row.account);
  for (const auto& account : view.more.blocked) add_glyphs(glyphs, account);
  for (const auto& entry : view.more.log_lines) add_glyphs(glyphs, entry);
  if (const auto& google = view.more.google) {
    add_glyphs(glyphs, google->signed_in_line);
    add_glyphs(glyphs, google->invite_email);
    if (google->status) add_glyphs(glyphs, *google->status);
  }
}

void add_view_glyphs(GlyphSet& glyphs, const InviteWindowView& view) {
  add_glyphs(glyphs, view.heading);
  for (const auto* text : {&view.key_line, &view.instruction, &view.button, &view.error_line}) {
    if (*text) add_glyphs(glyphs, **text);
  }
}

}  // namespace

Result<void, HostError> run_gui(std::shared_ptr<HostState> state,
                                std::shared_ptr<const std::atomic<bool>> close,
                                const FrameWatch* watch) {
  HostApp app{std::move(state), {}, std::nullopt, {}};
  HostView view;
  Actions actions;
  DrawLog log;
  WindowDesc desc{
      window_title(app.state->session_name), "Velmora Host", 400, 560, std::pair{340, 360}, 400ms};
  WindowContent content;
  std::set<std::uint32_t> seen_requests;
  content.prepare = [&](GlyphSet& glyphs) {
    view = host_view(app, Clock::now());
    add_view_glyphs(glyphs, view);
  };
  // A join request the window hasn't shown before asks for the person's attention.
  content.attention = [&] {
    bool fresh = false;
    // `insert` reports true only for an id not seen before; ids are never removed, so each request
    // asks for attention once, even if it disappears and returns.
    for (const auto& request : view.requests) fresh |= seen_requests.insert(request.id).second;
    return fresh;
  };
  content.draw = [&](const Fonts& fonts) {
    // Cleared each frame, so the watcher sees only this frame's texts and areas.
    log.texts.clear();
    log.areas.clear();
    // Texts are recorded only when someone watches host frames.
    Painter painter{fonts, watch && watch->host ? &log : nullptr};
    if (begin_full_window("##host", ImVec2(px(fonts, 12.0f), px(fonts, 10.0f)))) {
      draw_host_window(painter, view, actions);
    }
    ImGui::End();
  };
  content.finish = [&] {
    auto now = Clock::now();
    // Every action of the frame is applied with one shared time, in the order it was pushed.
    for (const auto& action : actions) apply_host_action(app, action, now, set_window_clipboard);
    actions.clear();
    if (watch && watch->host) watch->host(view, log);
  };
  auto ran = run_native_window(desc, content, close.get());
  if (!ran) return unexpected(window_error(ran.error()));
  return {};
}

Result<void, HostError> show_invite_window(const std::string& link,
                                           const Result<InviteLink, LinkError>& parsed,
                                           const FrameWatch* watch, const std::atomic<bool>* close,
                                           bool keep_copied_link) {
  auto window = invite_window_new(link, parsed);
  // Forked while no window (and none of the toolkit's threads) exists yet.
  auto keeper = keep_copied_link ? start_clipboard_keeper() : ClipboardKeeper{};
  InviteWindowView view;
  DrawLog log;
  bool copy_clicked = false;
  WindowDesc desc{"Velmora invite", "Velmora invite", 440, 260, std::nullopt, std::nullopt};
  WindowContent content;
  content.prepare = [&](GlyphSet& glyphs) {
    view = invite_window_view(window);
    add_view_glyphs(glyphs, view);
  };
  content.draw = [&](const Fonts& fonts) {
    log.texts.clear();
    log.areas.clear();
    Painter painter{fonts, watch && watch->invite ? &log : nullptr};
    if (begin_full_window("##invite", ImVec2(px(fonts, 16.0f), px(fonts, 16.0f)))) {
      copy_clicked = draw_invite_window(painter, view);
    }
    ImGui::End();
  };
  content.finish = [&] {
    // The flag is reset here, so each click copies the link only once.
    if (std::exchange(copy_clicked, false)) {
      set_window_clipboard(window.link_text);
      window.copied = true;
    }
    if (watch && watch->invite) watch->invite(view, log);
  };
  auto ran = run_native_window(desc, content, close);
  // Once the window has closed, a copied link is handed to the keeper; otherwise the keeper is let
  // go.
  if (window.copied) {
    keep_clipboard(keeper, window.link_text);
  } else {
    release_clipboard_keeper(keeper);
  }
  // The keeper is settled before a window error is returned.
  if (!ran) return unexpected(window_error(ran.error()));
  return {};
}

HostWindows host_windows() {
  return HostWindows{
      [](std::shared_ptr<HostState> state, std::shared_ptr<const std::atomic<bool>> close) {
        return run_gui(std::move(state), std::move(close));
      },
      [](const std::string& link, const Result<InviteLink, LinkError>& parsed) {
        // At start-up the invite window has no watcher and no close flag, and it keeps a copied
        // link.
        return show_invite_window(link, parsed, nullptr, nullptr, true);
      }};
}

}  // namespace velmora::ui
