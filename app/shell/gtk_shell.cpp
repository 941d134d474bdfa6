/*
 * Runs the page in a WebKit view inside one GTK window, and turns toolkit signals into calls of
 * the four callbacks. init comes first; then run_loop builds the window, queues setup and runs the
 * GTK loop, or run_windowless does the same on a bare GLib loop. A page command arrives as a
 * script message, goes to the command callback and is answered through the promise's rejection,
 * while channel messages go back as evaluated scripts. Widgets belong to the main loop: other
 * threads reach them through work posted there, and that work asks again whether the window still
 * exists.
 */
#include "gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string_view>

#include <korvala_app_lib/context.hpp>
#include <korvala_app_lib/engine_painting.hpp>
#include <korvala_app_lib/mac_qa.hpp>
#include <korvala_app_lib/system_open.hpp>

#include "gl_probe.hpp"
#include "present.hpp"
#include "window_icon.hpp"

namespace korvala_app_lib::gtk {

namespace {

using veltra_support::fail;
using veltra_support::Result;
using veltra_support::Status;

// The address a navigation or new-window decision asks for (null when it has none).
const char* requested_uri(WebKitPolicyDecision* decision) {
  // The cast holds for both decision types that on_decide_policy passes in, since WebKit uses this
  // class for navigations and for new windows. The returned text belongs to the request and is not
  // to be freed.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// The page interface object, injected before the page's own scripts.
constexpr const char* kPageInterface = R"JS((function () {
  "use strict";
  if (window.__VELTRA_SHELL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veltra;
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() {
      Object.defineProperty(this, "id", { value: nextChannel++, enumerable: true });
      this.onmessage = null;
      channels.set(this.id, this);
    }
    toJSON() { return { __veltra_channel__: this.id }; }
  }
  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel && typeof channel.onmessage === "function") channel.onmessage(message);
  }
  async function invoke(command, args) {
    if (!handler) throw "Appkoppeling ontbreekt";
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      throw "Ongeldige opdrachtargumenten";
    }
    // The message is the command name, a line feed and the argument text; the answer comes back
    // as the text of the promise's rejection (an envelope {ok, value | error}), which keeps the
    // native side clear of script values.
    let envelope;
    try {
      await handler.postMessage(String(command).replace(/\n/g, " ") + "\n" + text);
      throw "Geen antwoord van de app";
    } catch (answer) {
      envelope = typeof answer === "string" ? answer : answer && answer.message;
    }
    let reply;
    try {
      reply = JSON.parse(envelope);
    } catch (error) {
      throw String(envelope);
    }
    if (reply.ok) return reply.value === undefined ? null : reply.value;
    throw reply.error;
  }
  const shell = {
    core: Object.freeze({ invoke, Channel }),
    app: Object.freeze({ getVersion: () => Promise.resolve(__VELTRA_VERSION__), settings: Object.freeze(__VELTRA_SETTINGS__) }),
    __deliver: deliver,
  };
  Object.defineProperty(window, "__VELTRA_SHELL__", { value: Object.freeze(shell), writable: false, configurable: false });
})();)JS";

// Tests who owns the default context, not which thread started the program: it is true for the
// thread that is running the loop, and false on that same thread while no loop runs.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `work` on the main loop; from the main thread at once.
bool post_main(std::function<void()> work) {
  // The work is then finished before this returns. A caller must not hold a lock that the work
  // takes: GtkShellWindow's methods let go of `mutex_` before they post, because the posted work
  // calls gone() again.
  if (on_main_thread()) {
    work();
    return true;
  }
  // The function is moved to the heap because it has to outlive this call. GLib's destroy notice
  // deletes it, also when the source is dropped without having run.
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

// Queues `work` behind what the loop is doing now, also from the main thread.
void queue_main(std::function<void()> work) {
  // An idle source waits for a later turn of the loop even when the caller is on the main thread,
  // which post_main would not do. It runs at default priority, so redraws and other idle work do
  // not hold it back.
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The handle through which any thread talks to the window. Posted work captures
// shared_from_this(), so the handle outlives the widgets it points to and must itself be owned by
// a shared_ptr. The widgets can be destroyed between posting and running, which is why gone() is
// asked twice: once to give the caller an error, once before the pointers are used.
class GtkShellWindow final : public shell::Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  GtkShellWindow(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {}

  std::string label() const override { return context::kWindowLabel; }

  Status show() override { return request([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }); }
  Status hide() override { return request([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
  Status unminimize() override { return request([](GtkWindow* w) { gtk_window_deiconify(w); }); }
  Status set_focus() override { return request([](GtkWindow* w) { present_window(w); }); }
  Status set_skip_taskbar(bool skip) override {
    return request([skip](GtkWindow* w) { gtk_window_set_skip_taskbar_hint(w, skip); });
  }
  Result<bool> is_visible() override {
    // This is the shown flag of the widget. A minimized window still counts as visible, so
    // is_minimized() has to be asked separately.
    return query([](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); });
  }
  Result<bool> is_minimized() override {
    return query([](GtkWindow* w) {
      // An unrealized window has no GdkWindow yet and counts as not minimized.
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
      return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
  }
  Result<bool> is_focused() override {
    return query([](GtkWindow* w) { return static_cast<bool>(gtk_window_is_active(w)); });
  }
  Status post_close() override {
    if (gone()) return fail("Venster bestaat niet meer");
    auto self = shared_from_this();
    // Queued rather than posted, so that a command on the main thread can return before the
    // closing starts. gtk_window_close raises "delete-event", the same path as the user's close
    // button.
    queue_main([self] {
      if (!self->gone()) gtk_window_close(GTK_WINDOW(self->window_));
    });
    return {};
  }
  void evaluate_script(const std::string& source) override {
    // Script and handle are captured by value, as the caller's string may be gone when the loop
    // gets to it. A script for a destroyed window is dropped silently.
    auto self = shared_from_this();
    post_main([self, source] {
      if (self->gone()) return;
      webkit_web_view_evaluate_javascript(self->view_, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Success means only that the picture was asked for. Failures further on, in WebKit, in writing
  // or in renaming, are not reported; the file then simply does not appear.
  Status snapshot(const std::filesystem::path& png) override {
    if (gone()) return fail("Venster bestaat niet meer");
    auto self = shared_from_this();
    post_main([self, png] {
      if (self->gone()) return;
      // WebKit's callback carries a bare pointer, so the path goes over on the heap and the
      // callback takes it back into a unique_ptr, which frees it on every way out.
      auto* target = new std::filesystem::path(png);
      webkit_web_view_get_snapshot(
          self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::filesystem::path> file(static_cast<std::filesystem::path*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (surface == nullptr) return;
            // Written under a neighbouring name and renamed when complete, so whoever waits for
            // the file never reads half a picture: "shot.png" is first "shot.png.next".
            const std::string next = file->string() + ".next";
            if (cairo_surface_write_to_png(surface, next.c_str()) == CAIRO_STATUS_SUCCESS) {
              std::error_code error;
              std::filesystem::rename(next, *file, error);
            }
            cairo_surface_destroy(surface);
          },
          target);
    });
    return {};
  }

  Status resize(int width, int height) override {
    if (gone()) return fail("Venster bestaat niet meer");
    auto self = shared_from_this();
    post_main([self, width, height] {
      if (!self->gone()) gtk_window_resize(GTK_WINDOW(self->window_), width, height);
    });
    return {};
  }

  // Called from the window's "destroy" signal. After it gone() is true, and requests fail with a
  // message instead of reaching freed widgets.
  void mark_gone() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    view_ = nullptr;
  }
  bool gone() {
    std::lock_guard lock(mutex_);
    return window_ == nullptr;
  }
  GtkWidget* widget() { return window_; }
  WebKitWebView* view() { return view_; }

  // The size last reported as kResized. Starting at 0 by 0 makes the first real size count as a
  // change.
  int last_width = 0;
  int last_height = 0;

 private:
  template <class F>
  Status request(F work) {
    // A success returned from here says that the work was handed over, not that it had an effect:
    // if the window disappears before the work runs, nothing is done and nobody is told.
    if (gone()) return fail("Venster bestaat niet meer");
    auto self = shared_from_this();
    post_main([self, work] {
      if (!self->gone()) work(GTK_WINDOW(self->window_));
    });
    return {};
  }
  template <class F>
  Result<bool> query(F work) {
    if (gone()) return fail("Venster bestaat niet meer");
    // On the main thread the answer is taken directly. Waiting on the future there would block the
    // very loop that has to fill it.
    if (on_main_thread()) return work(GTK_WINDOW(window_));
    // Shared because std::function needs a copyable capture and a promise can only be moved.
    auto answer = std::make_shared<std::promise<Result<bool>>>();
    auto future = answer->get_future();
    auto self = shared_from_this();
    post_main([self, work, answer] {
      if (self->gone()) answer->set_value(fail("Venster bestaat niet meer"));
      else answer->set_value(work(GTK_WINDOW(self->window_)));
    });
    // Blocks the calling thread until the main loop has run the work, so a caller must not hold
    // anything the main thread may be waiting for.
    return future.get();
  }

  // Lets other threads ask gone() while the main thread clears the pointers. It is not recursive,
  // so gone() must not be called with it held.
  std::mutex mutex_;
  GtkWidget* window_;
  WebKitWebView* view_;
};

// A channel handed over by the page: messages go to the page's Channel object.
class PageChannel final : public Channel {
 public:
  // Weak, so that a worker that keeps its channel for a long time does not keep the window handle
  // alive.
  PageChannel(std::weak_ptr<GtkShellWindow> window, std::uint64_t id) : window_(std::move(window)), id_(id) {}
  bool send(const nlohmann::json& message) override {
    // False tells the sender that the handle no longer exists. True means only that the script was
    // passed on; the page ignores an id it does not know and a channel without an onmessage
    // function.
    auto window = window_.lock();
    if (!window) return false;
    // The JSON text is put into the script as a literal: id 3 with {"n":1} becomes __deliver(3,
    // {"n":1}). Invalid UTF-8 is replaced instead of making dump() throw, so a stray byte in a
    // message does not stop the stream.
    window->evaluate_script("window.__VELTRA_SHELL__.__deliver(" + std::to_string(id_) + ", " +
                            message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");");
    return true;
  }

 private:
  std::weak_ptr<GtkShellWindow> window_;
  std::uint64_t id_;
};

// Owns the callbacks, the web context and the current window handle. `mutex_` guards `main_`,
// which other threads read through window() while the main thread may replace it in
// build_window().
class GtkShellApp final : public shell::App, public std::enable_shared_from_this<GtkShellApp> {
 public:
  explicit GtkShellApp(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

  std::shared_ptr<shell::Window> window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    // A handle whose widgets were destroyed counts as no window, so a caller gets null and can ask
    // for a rebuild.
    if (label != context::kWindowLabel || !main_ || main_->gone()) return nullptr;
    return main_;
  }

  std::shared_ptr<shell::Window> rebuild_first_window() override {
    // Widgets may be built only on the thread that runs the loop. The call is not passed on to it:
    // other threads get null at once.
    if (!on_main_thread()) return nullptr;
    return build_window();
  }

  bool post(std::function<void()> work) override { return post_main(std::move(work)); }

  std::shared_ptr<GtkShellWindow> build_window();
  void run_event(const shell::RunEvent& event) {
    if (callbacks_.run_event) {
      // The callback's answer counts only for an exit request: true keeps the loop running, false
      // ends it. A request with code 3 that is not refused makes run_loop return 3; one without a
      // code gives 0. With no callback set an exit request has no effect.
      const bool refuse = callbacks_.run_event(*this, event);
      if (event.kind == shell::RunEvent::Kind::kExitRequested && !refuse) {
        exit_code_ = event.exit_code.value_or(0);
        gtk_main_quit();
      }
    }
  }
  void quit_now() { gtk_main_quit(); }
  int exit_code() const { return exit_code_; }
  const Callbacks& callbacks() const { return callbacks_; }

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);

  Callbacks callbacks_;
  std::mutex mutex_;
  std::shared_ptr<GtkShellWindow> main_;
  // Stays 0 when SIGTERM or SIGINT ends the loop, because those do not pass through run_event().
  int exit_code_ = 0;
  WebKitWebContext* web_context_ = nullptr;  // the one context, with its storage in the data folder

  friend struct WindowSignals;
};

struct WindowSignals {
  // The signal data is a heap-allocated shared_ptr that build_window() ties to the window object.
  // It is deleted together with that object, so handlers may use it but must not free it.
  static std::shared_ptr<GtkShellWindow>* holder(gpointer data) { return static_cast<std::shared_ptr<GtkShellWindow>*>(data); }
};

GtkShellApp* g_app = nullptr;  // the one application of this process, set before the loop runs

void emit_window_event(GtkShellWindow& window, shell::WindowEvent::Kind kind) {
  // Events that come before run_loop has set `g_app`, or without a callback, are dropped.
  if (g_app && g_app->callbacks().window_event) g_app->callbacks().window_event(window, shell::WindowEvent{kind});
}

// Answers the page's own scheme from files carried in the program; nothing is read from disk. An
// empty path or "/" stands for the start page, and an unknown path gets an ordinary 404 response,
// so the page sees a status rather than a broken load.
void GtkShellApp::on_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "/";
  if (path.empty() || path == "/") path = "/" + std::string(context::kStartPage);
  const context::PageFile* file = context::find_page_file(path);
  if (file == nullptr) {
    // Static because the memory stream does not copy its data and may be read after this function
    // has returned.
    static constexpr std::string_view kNotFound = "Niet gevonden";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound.data(), kNotFound.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, kNotFound.size());
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  // No copy and no free function here either: the bytes of a page file have to stay in memory for
  // as long as WebKit reads the stream.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), file->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  const std::string type(context::content_type(file->path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The policy applies to documents, so only HTML files carry the header; scripts, styles and
  // images fall under the policy of the page that loads them.
  if (context::is_html(file->path)) {
    const std::string policy = context::policy_for(*file);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Takes one command from the page, splits it into name and arguments and hands it to the command
// callback. Returning TRUE tells WebKit that the reply is taken care of, possibly later and from
// another thread.
gboolean GtkShellApp::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* app = static_cast<GtkShellApp*>(data);
  // The answer travels as the text of the promise's rejection: no script value is made here.
  struct Pending {
    explicit Pending(WebKitScriptMessageReply* r) : reply(r) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // The last holder may be a worker thread whose copy of the answer outlived the main loop's;
    // the web engine's reply is only ever let go on the main loop.
    ~Pending() {
      // Copied to a local because this object is already gone when the posted work runs.
      WebKitScriptMessageReply* held = reply;
      post_main([held] { webkit_script_message_reply_unref(held); });
    }
    WebKitScriptMessageReply* reply;
  };
  // A reference of our own: WebKit's reply would otherwise end with this signal, while a command
  // may answer long after it.
  auto pending = std::make_shared<Pending>(webkit_script_message_reply_ref(reply));
  auto answer = [pending](Answer result) {
    nlohmann::json envelope;
    if (result.ok()) envelope = {{"ok", true}, {"value", *result}};
    else envelope = {{"error", result.error()}, {"ok", false}};
    std::string text;
    try {
      // Throws when a string in the answer is not valid UTF-8. The fixed text then takes its
      // place, so the page's promise is still settled instead of waiting forever.
      text = envelope.dump();
    } catch (const nlohmann::json::exception&) {
      text = R"({"error":"Antwoord niet leesbaar","ok":false})";
    }
    // The posted work holds `pending` too, so the reply object still exists when the main loop
    // uses it, even if the worker has dropped its copy by then.
    post_main([pending, text = std::move(text)] {
      webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
    });
  };

  std::string message;
  // Anything but a string leaves `message` empty. It then has no line feed and is refused below as
  // an invalid command.
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    if (raw != nullptr) message = raw;
    g_free(raw);
  }
  // The first line feed is the separator: the page turns line feeds in the name into spaces, and
  // JSON text has them escaped. "save\n{"a":1}" gives the command "save" with the arguments
  // {"a":1}.
  const auto newline = message.find('\n');
  if (newline == std::string::npos) {
    answer(fail("Ongeldige opdracht"));
    return TRUE;
  }
  const std::string command = message.substr(0, newline);
  const std::string args = message.substr(newline + 1);
  std::shared_ptr<GtkShellWindow> window;
  {
    // The handle is copied and the lock released before the command runs, since a command that
    // calls window() on this thread would otherwise wait for its own lock.
    std::lock_guard lock(app->mutex_);
    window = app->main_;
  }
  std::weak_ptr<GtkShellWindow> weak = window;
  ChannelOpener opener = [weak](const nlohmann::json& marker) -> std::shared_ptr<Channel> {
    // Accepts exactly what Channel.toJSON() produces: {"__veltra_channel__":3} opens channel 3,
    // while a second key, a negative number or a text gives null.
    if (!marker.is_object() || marker.size() != 1) return nullptr;
    auto id = marker.find("__veltra_channel__");
    if (id == marker.end() || !id->is_number_unsigned()) return nullptr;
    return std::make_shared<PageChannel>(weak, id->get<std::uint64_t>());
  };
  if (app->callbacks_.command) app->callbacks_.command(command, args, window, opener, answer);
  else answer(fail("Onbekende opdracht"));
  return TRUE;
}

// TRUE means the decision was made here, FALSE leaves it to WebKit. New windows are always
// ignored, navigations only when they lead away from the page's own address; other decision types,
// such as responses, fall through.
gboolean GtkShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The window never opens a second web view; a link to the maker's web app goes to the system
    // browser instead.
    const char* uri = requested_uri(decision);
    if (uri != nullptr && context::opens_in_browser(uri)) (void)system_open::start(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = requested_uri(decision);
    const std::string own = std::string(context::kScheme) + "://" + std::string(context::kHost) + "/";
    if (uri == nullptr || std::string_view(uri).substr(0, own.size()) != own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Builds the window with its view, connects the signals, starts the page and only then publishes
// the handle in `main_`. Used at the start and again by rebuild_first_window(), so everything made
// here is new on each call except the web context.
std::shared_ptr<GtkShellWindow> GtkShellApp::build_window() {
  if (web_context_ == nullptr) {
    // Never the default context: its website data (local storage with the session token) and
    // cache would land in the toolkit's folders under the home folder.
    const WebStorage& storage = callbacks_.storage;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", storage.data.c_str(), "base-cache-directory", storage.cache.c_str(), nullptr);
    // Made once and kept for later windows: they share the same website data, and the scheme is
    // registered a single time.
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(context::kScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkShellApp::on_scheme, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    // Lets WebKit treat the page as a secure origin, as it does with https, although the scheme is
    // our own.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string page_interface = context::page_interface(kPageInterface);
  // At document start, so the interface exists before a script of the page looks for it, and in
  // the top frame only, so embedded frames do not receive it.
  WebKitUserScript* script = webkit_user_script_new(page_interface.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (auto early = mac_qa::early_script()) {
    WebKitUserScript* probe = webkit_user_script_new(early->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
  }
  // Connected before the handler is registered, so no message can arrive unheard. The name
  // "veltra" has to be the same in the signal detail, in the registration and in the script of
  // kPageInterface.
  g_signal_connect(content, "script-message-with-reply-received::veltra", G_CALLBACK(&GtkShellApp::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltra", nullptr);

  // Built with g_object_new because the context and the content manager can be set only while the
  // view is constructed.
  GtkWidget* view_widget = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  const auto& config = context::kMainWindow;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(config.title);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  // The window takes over the view's floating reference; destroying the window therefore destroys
  // the view as well.
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  auto handle = std::make_shared<GtkShellWindow>(window, view);
  // A second strong reference, besides `main_`. It keeps the handle valid for the signal handlers
  // when a rebuild has already put another window in `main_`.
  auto* holder = new std::shared_ptr<GtkShellWindow>(handle);
  g_object_set_data_full(G_OBJECT(window), "veltra-window", holder,
                         [](gpointer data) { delete static_cast<std::shared_ptr<GtkShellWindow>*>(data); });

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     emit_window_event(**WindowSignals::holder(data), shell::WindowEvent::Kind::kCloseRequested);
                     // TRUE keeps GTK from destroying the window. A close is only reported; what
                     // happens next is up to the callback.
                     return TRUE;
                   }),
                   holder);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* event, gpointer data) -> gboolean {
                     auto& win = **WindowSignals::holder(data);
                     // GTK sends this event for moves as well, so the size is compared and a
                     // window that is merely dragged reports nothing.
                     if (event->width != win.last_width || event->height != win.last_height) {
                       win.last_width = event->width;
                       win.last_height = event->height;
                       emit_window_event(win, shell::WindowEvent::Kind::kResized);
                     }
                     return FALSE;
                   }),
                   holder);
  // Mapping and unmapping (shown, closed to the background) and minimizing change what the user
  // can see; a window manager need not move the focus or the size with them.
  for (const char* signal : {"map-event", "unmap-event"}) {
    g_signal_connect(window, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       emit_window_event(**WindowSignals::holder(data), shell::WindowEvent::Kind::kShownOrHidden);
                       return FALSE;
                     }),
                     holder);
  }
  g_signal_connect(window, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     // The mask holds the bits that changed, so minimizing and restoring both pass
                     // here, while maximizing does not.
                     if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
                       emit_window_event(**WindowSignals::holder(data), shell::WindowEvent::Kind::kShownOrHidden);
                     }
                     return FALSE;
                   }),
                   holder);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     emit_window_event(**WindowSignals::holder(data), shell::WindowEvent::Kind::kFocusGained);
                     // FALSE lets GTK's own handler run afterwards. That one keeps the active
                     // state which is_focused() reads.
                     return FALSE;
                   }),
                   holder);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     emit_window_event(**WindowSignals::holder(data), shell::WindowEvent::Kind::kFocusLost);
                     return FALSE;
                   }),
                   holder);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     (*WindowSignals::holder(data))->mark_gone();
                   }),
                   holder);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // WebKit also reports redirects and the commit of a load; those two stages
                     // are not passed on.
                     if (!g_app || !g_app->callbacks().page_loaded) return;
                     if (event == WEBKIT_LOAD_STARTED)
                       g_app->callbacks().page_loaded(**WindowSignals::holder(data), shell::PageLoad::kStarted);
                     else if (event == WEBKIT_LOAD_FINISHED) {
                       g_app->callbacks().page_loaded(**WindowSignals::holder(data), shell::PageLoad::kFinished);
                     }
                   }),
                   holder);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShellApp::on_decide_policy), nullptr);
  // The page's window.confirm: in a test run the automation folder answers it; otherwise the
  // web view shows its own modal dialog.
  g_signal_connect(view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
                     const char* message = webkit_script_dialog_get_message(dialog);
                     auto answer = mac_qa::confirm(message != nullptr ? message : "");
                     // Without an answer FALSE hands the dialog back to WebKit, which then asks
                     // the user.
                     if (!answer) return FALSE;
                     webkit_script_dialog_confirm_set_confirmed(dialog, *answer);
                     return TRUE;
                   }),
                   nullptr);
  // A page process that ends (crash, out of memory) leaves an empty view: load the page again.
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* web_view, WebKitWebProcessTerminationReason reason, gpointer) {
                     std::fprintf(stderr, "korvala: paginaproces beeindigd (%d); pagina wordt opnieuw geladen\n",
                                  static_cast<int>(reason));
                     webkit_web_view_reload(web_view);
                   }),
                   nullptr);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                     std::fprintf(stderr, "korvala: pagina %s niet geladen: %s\n", uri ? uri : "?",
                                  error ? error->message : "?");
                     return FALSE;
                   }),
                   nullptr);

  // Only the child is shown here. The window itself stays hidden until show() is called.
  gtk_widget_show(view_widget);
  gtk_widget_realize(window);  // hidden but realized: the page loads and runs
  const std::string url = std::string(context::kScheme) + "://" + std::string(context::kHost) + "/" +
                          std::string(config.url);
  // Comes after the signals are connected, so the start of this first load is reported too.
  webkit_web_view_load_uri(view, url.c_str());
  {
    // Published last: until here window() still gives the previous handle, or null at the first
    // start.
    std::lock_guard lock(mutex_);
    main_ = handle;
  }
  return handle;
}

// The application handle of a start without a display: there is no window to find or build.
class WindowlessApp final : public shell::App {
 public:
  std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
  std::shared_ptr<shell::Window> rebuild_first_window() override { return nullptr; }
  // Posting works without a display too, since run_windowless runs a loop on the same default
  // context.
  bool post(std::function<void()> work) override { return post_main(std::move(work)); }
  bool windowless() const override { return true; }
};

// Runs the setup callback and treats its failure as final: the process ends with status 1 from
// inside the loop, without the exit event and without teardown.
void run_setup(const Callbacks& callbacks, const std::shared_ptr<shell::App>& app) {
  if (!callbacks.setup) return;
  auto status = callbacks.setup(app);
  if (!status) {
    std::fprintf(stderr, "Korvala kon niet starten: %s\n", status.error().c_str());
    // _Exit does not flush the stdio buffers, so the message is pushed out first.
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace

// Uses a plain GMainLoop because GTK could not be initialized, and returns 0 once a signal has
// ended it. The queued work and the signal handlers point at locals of this function, which is
// sound only because the loop runs inside it.
int run_windowless(Callbacks callbacks) {
  auto app = std::make_shared<WindowlessApp>();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  queue_main([&callbacks, app] { run_setup(callbacks, app); });
  auto quit = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    // Keeps the handler installed. Removing it would give the signal its default action back, and
    // a second one during the ending would kill the process.
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  struct Events {
    Callbacks* callbacks;
    std::shared_ptr<WindowlessApp> app;
  } events{&callbacks, app};
  g_unix_signal_add(SIGHUP, +[](gpointer data) -> gboolean {
    auto* e = static_cast<Events*>(data);
    if (e->callbacks->run_event) e->callbacks->run_event(*e->app, shell::RunEvent{shell::RunEvent::Kind::kExitRequested, std::nullopt});
    return G_SOURCE_CONTINUE;
  }, &events);
  g_main_loop_run(loop);
  // Delivered after the loop has stopped, so work that the callback queues for a later turn is no
  // longer run.
  if (callbacks.run_event) callbacks.run_event(*app, shell::RunEvent{shell::RunEvent::Kind::kExit, std::nullopt});
  g_main_loop_unref(loop);
  return 0;
}

Status init(int* argc, char*** argv) {
  // The desktop entry and the icons are installed under the bundle identifier; the window's
  // class carries it too, so the desktop matches the window to its menu entry.
  const std::string id = context::bundle_identifier();
  // Has to come before GTK starts, because the window class is derived from the program name at
  // that point.
  g_set_prgname(id.c_str());
  // Unlike gtk_init this returns when there is no display, so the caller can still choose
  // run_windowless.
  if (!gtk_init_check(argc, argv)) return fail("geen beeldscherm beschikbaar");
  // The page process inherits this process's environment, so the choice is made before the web
  // context exists. Mesa's software rasterisers crash the engine's GPU painting threads now and
  // then, which ends the page process; its CPU painter draws the same page without GL.
  const auto painter = engine_painting::choose([] {
    // Handed over as a function, so the GL probe runs only if the choice calls for it.
    auto renderer = gl_renderer();
    if (renderer) std::fprintf(stderr, "korvala: GL-renderer %s\n", renderer->c_str());
    else std::fputs("korvala: geen GL beschikbaar\n", stderr);
    return renderer;
  });
  if (painter == engine_painting::Painter::kCpu) std::fputs("korvala: pagina wordt op de CPU getekend\n", stderr);
  // The carried pixels, not a themed name: an icon name resolves only where the icons are
  // installed, and a window started from the build would have none.
  GBytes* icon_bytes = g_bytes_new_static(kWindowIconRgba.data(), kWindowIconRgba.size());
  // Four channels of 8 bits and no padding between rows, hence the side times 4 as row length: an
  // icon of 64 pixels would have rows of 256 bytes. The pixbuf keeps its own reference to the
  // bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSide,
                                              kWindowIconSide, kWindowIconSide * 4);
  g_bytes_unref(icon_bytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  return {};
}

// Owns the application for as long as the loop runs and returns the exit code agreed in
// run_event(), or 0.
int run_loop(Callbacks callbacks) {
  auto app = std::make_shared<GtkShellApp>(std::move(callbacks));
  // Set before the window is built, because the signal handlers find the callbacks through it. It
  // does not own the application; `app` does.
  g_app = app.get();
  app->build_window();

  // Setup runs once the loop is running.
  queue_main([app] { run_setup(app->callbacks(), app); });

  // Platform quit: the loop ends directly; only the final exit event is delivered.
  auto quit = +[](gpointer) -> gboolean {
    // Skips run_event(), so the callback cannot refuse this ending as it can refuse a hang-up.
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  // A hang-up asks the app to end without an exit code. No handler for the user signals: the web
  // engine suspends its threads for the garbage collector with SIGUSR1, and a handler of ours
  // in its place leaves the collector waiting forever. Reopen comes from a second start.
  g_unix_signal_add(SIGHUP, +[](gpointer) -> gboolean {
    if (g_app) g_app->run_event(shell::RunEvent{shell::RunEvent::Kind::kExitRequested, std::nullopt});
    return G_SOURCE_CONTINUE;
  }, nullptr);

  gtk_main();
  // This kind never quits the loop, so the callback's answer is ignored here; the loop has already
  // ended.
  app->run_event(shell::RunEvent{shell::RunEvent::Kind::kExit, std::nullopt});
  return app->exit_code();
}

}  // namespace korvala_app_lib::gtk
