// The GTK side of the shell. Everything that touches GTK or WebKit runs on the thread that
// called Run; other threads reach it through idle callbacks on the default main context.
#include "app/shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/logging/log.h"
#include "base/strfmt/strfmt.h"
#include "base/tasks/tasks.h"
#include "system/process/process.h"

namespace shell {
namespace {

constexpr const char* kScheme = "orlith";
constexpr const char* kOrigin = "orlith://app";
constexpr const char* kHandler = "orlith";

struct Shell {
  Options opts;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The last primary-button press on the page, which a window drag continues.
  bool pressed = false;
  guint pressButton = 0;
  gint pressX = 0, pressY = 0;
  guint32 pressTime = 0;
};

// Set while the window exists; read and written on the GTK thread only. The Shell itself is
// never freed: command threads may still hold its bindings when Run returns.
Shell* gShell = nullptr;

// Runs `fn` on the GTK thread, in the order of the calls.
void OnMain(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string Dump(const nlohmann::json& j) {
  // ASCII-only output is also valid JavaScript source; bad UTF-8 must not throw here.
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string GErrorText(GError* err) {
  std::string s = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return s;
}

// ---- process environment ----

// The first DRM render node, the one WebKit would find through EGL on a single-GPU machine.
std::string RenderNode() {
  std::error_code ec;
  std::vector<std::string> nodes;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (e.path().filename().string().starts_with("renderD")) nodes.push_back(e.path().string());
  }
  std::ranges::sort(nodes);
  return nodes.empty() ? "" : nodes.front();
}

// ---- single-instance lock ----

// What the bus-name handlers write. GIO may call them after OwnBusName returned (a name lost
// later), so the state lives until the name is given up.
struct NameWait {
  int state = 0;  // 1 owned, 2 lost
};

// Whether this process got the bus name; nullopt when there is no session bus.
std::optional<bool> OwnBusName(const std::string& name) {
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    logging::Warn("session bus unavailable for the single-instance lock", {{"error", GErrorText(err)}});
    return std::nullopt;
  }
  auto* wait = new NameWait;
  guint id = g_bus_own_name_on_connection(
      conn, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer p) { static_cast<NameWait*>(p)->state = 1; },
      [](GDBusConnection*, const gchar*, gpointer p) {
        auto* w = static_cast<NameWait*>(p);
        if (w->state == 0) w->state = 2;
      },
      wait, [](gpointer p) { delete static_cast<NameWait*>(p); });
  while (wait->state == 0) g_main_context_iteration(nullptr, TRUE);
  if (wait->state == 2) {
    g_bus_unown_name(id);  // frees `wait`
    g_object_unref(conn);
    return false;
  }
  // The name, its connection and `wait` are held for the life of the process.
  return true;
}

// The bus name when there is a session bus, and the lock file in `dir` in any case, so that
// a launcher started without the bus still finds the one that has it.
bool AcquireLock(const std::string& name, const std::string& dir) {
  if (auto bus = OwnBusName(name); bus && !*bus) return false;
  if (dir.empty()) return true;
  auto file = LockFile(dir + "/" + name + ".lock");
  if (!file) {
    // Nobody to ask; running unlocked beats not running.
    logging::Warn("single-instance lock file unavailable", {{"error", file.error()}});
    return true;
  }
  return *file;
}

// ---- embedded files ----

void ServeAsset(WebKitURISchemeRequest* req, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const Asset* asset = nullptr;
  if (uri.starts_with(std::string(kOrigin) + "/")) {
    char* path = g_uri_unescape_string(webkit_uri_scheme_request_get_path(req), nullptr);
    if (path) {
      asset = Resolve(s->opts.assets, path);
      g_free(path);
    }
  }
  WebKitURISchemeResponse* resp;
  if (asset) {
    GInputStream* in = g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(asset->data.size()));
    webkit_uri_scheme_response_set_status(resp, 200, "OK");
    webkit_uri_scheme_response_set_content_type(resp, std::string(asset->mime).c_str());
    if (!s->opts.contentSecurityPolicy.empty()) {
      // The response owns the headers.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", s->opts.contentSecurityPolicy.c_str());
      webkit_uri_scheme_response_set_http_headers(resp, headers);
    }
    g_object_unref(in);
  } else {
    logging::Warn("no such asset", {{"uri", uri}});
    GInputStream* in = g_memory_input_stream_new();
    resp = webkit_uri_scheme_response_new(in, 0);
    webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(resp, "text/plain");
    g_object_unref(in);
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
}

// ---- page messages ----

void RunHook(const std::function<void(Context)>& hook) {
  auto posted = tasks::Default().Post(
      [hook] { hook(Context([](const std::string& n, const nlohmann::json& a) { Emit(n, a); })); });
  if (!posted) logging::Warn("page hook not run", {{"error", posted.error()}});
}

// A pending answer to the page; settled on the GTK thread.
struct Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;

  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  ~Reply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void Value(const std::optional<nlohmann::json>& v) {
    JSCValue* js = v ? jsc_value_new_from_json(jsc, Dump(*v).c_str()) : jsc_value_new_undefined(jsc);
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
  void Error(const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); }
};

void RunCommand(Shell* s, const std::string& name, nlohmann::json args, std::shared_ptr<Reply> reply) {
  auto it = s->opts.bindings.find(name);
  if (it == s->opts.bindings.end()) {
    reply->Error(strfmt::Sprintf("unknown command: %s", name));
    return;
  }
  Command cmd = it->second;
  auto posted = tasks::Default().Post([name, cmd = std::move(cmd), args = std::move(args), reply]() mutable {
    errors::Result<std::optional<nlohmann::json>> res;
    try {
      res = cmd(args);
    } catch (const std::exception& e) {
      logging::Error("command failed unexpectedly", {{"command", name}, {"error", e.what()}});
      res = errors::Fail(errors::New(e.what()));
    }
    // The reply is only ever touched, and released, on the GTK thread.
    OnMain([reply = std::move(reply), res = std::move(res)] {
      if (res) {
        reply->Value(*res);
      } else {
        reply->Error(res.error().Message());
      }
    });
  });
  if (!posted) reply->Error(posted.error().Message());
}

void OpenURL(const std::string& given) {
  auto url = OpenableURL(given);
  if (!url) {
    logging::Warn("refusing to open url", {{"url", given}});
    return;
  }
  // The URL is one argument of its own: no shell ever parses it.
  if (auto started = process::Start({"xdg-open", *url}); !started) {
    logging::Error("unable to open url", {{"url", *url}, {"error", started.error()}});
  }
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  auto reply = std::make_shared<Reply>(raw, jsc_value_get_context(value));
  nlohmann::json msg;
  {
    char* text = jsc_value_to_string(value);
    msg = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("t") || !msg["t"].is_string()) {
    reply->Error("malformed message");
    return TRUE;
  }
  const std::string t = msg["t"];
  auto str = [&](const char* key) {
    return msg.contains(key) && msg[key].is_string() ? msg[key].get<std::string>() : "";
  };

  if (t == "call") {
    nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::array();
    RunCommand(s, str("name"), std::move(args), std::move(reply));
    return TRUE;
  }
  if (t == "log") {
    std::string level = str("level");
    logging::Level l = level == "error"   ? logging::Level::Error
                       : level == "warn"  ? logging::Level::Warn
                       : level == "debug" ? logging::Level::Debug
                                          : logging::Level::Info;
    logging::Log(l, str("message"));
  } else if (t == "domready") {
    // Sent by the runtime at DOMContentLoaded: WebKit's own load-finished can come before the
    // page's modules have run and subscribed to events.
    if (s->opts.onDomReady) RunHook(s->opts.onDomReady);
  } else if (t == "minimise") {
    if (s->window) gtk_window_iconify(GTK_WINDOW(s->window));
  } else if (t == "quit") {
    reply->Value(std::nullopt);
    if (s->window) gtk_widget_destroy(s->window);
    return TRUE;
  } else if (t == "open") {
    OpenURL(str("url"));
  } else if (t == "environment") {
    reply->Value(nlohmann::json {
      {"platform", "linux"},
#if defined(__x86_64__)
          {"arch", "amd64"},
#elif defined(__aarch64__)
                                {"arch", "arm64"},
#else
                                {"arch", "unknown"},
#endif
      {
        "buildType", s->opts.buildType
      }
    });
    return TRUE;
  } else if (t == "commands") {
    // The shell's own list, not the page's copy of it: what a call can actually reach.
    nlohmann::json names = nlohmann::json::array();
    for (const auto& [name, cmd] : s->opts.bindings) names.push_back(name);
    reply->Value(names);
    return TRUE;
  } else if (t == "clipboard") {
    std::string text = str("text");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    reply->Value(true);
    return TRUE;
  } else if (t == "drag") {
    if (s->window && s->pressed) {
      gtk_window_begin_move_drag(GTK_WINDOW(s->window), static_cast<gint>(s->pressButton), s->pressX, s->pressY,
                                 s->pressTime);
    }
  } else {
    reply->Error(strfmt::Sprintf("unknown message: %s", t));
    return TRUE;
  }
  reply->Value(std::nullopt);
  return TRUE;
}

// ---- web view signals ----

gboolean OnButton(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  if (ev->type == GDK_BUTTON_PRESS && ev->button == 1) {
    s->pressed = true;
    s->pressButton = ev->button;
    s->pressX = static_cast<gint>(ev->x_root);
    s->pressY = static_cast<gint>(ev->y_root);
    s->pressTime = ev->time;
  }
  return FALSE;
}

gboolean OnButtonRelease(GtkWidget*, GdkEventButton* ev, gpointer data) {
  if (ev->button == 1) static_cast<Shell*>(data)->pressed = false;
  return FALSE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.starts_with(std::string(kOrigin) + "/")) return FALSE;
  // The window shows the embedded interface only; links leave through BrowserOpenURL.
  logging::Warn("blocked navigation", {{"uri", u}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // A page that crashes its process at once would otherwise be restarted forever; allow a
  // few restarts a minute, then leave the window as it is.
  static std::vector<std::chrono::steady_clock::time_point> restarts;
  auto now = std::chrono::steady_clock::now();
  std::erase_if(restarts, [&](auto t) { return now - t > std::chrono::minutes(1); });
  logging::Error("web process terminated",
                 {{"reason", static_cast<int>(reason)}, {"recent_restarts", static_cast<int64_t>(restarts.size())}});
  if (restarts.size() >= 3) return FALSE;
  restarts.push_back(now);
  webkit_web_view_reload(view);
  return FALSE;
}

// The page's load steps at debug level: with the page's own marks they time the start-up.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  const char* step = event == WEBKIT_LOAD_STARTED     ? "started"
                     : event == WEBKIT_LOAD_COMMITTED ? "committed"
                     : event == WEBKIT_LOAD_FINISHED  ? "finished"
                                                      : nullptr;
  if (step) logging::Debug("page load", {{"step", step}});
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<Shell*>(data)->opts.debug ? FALSE : TRUE;
}

// ---- automation ----

// WebDriver's session asks for a browsing context to drive: it gets the window's view, which
// was built for automation. There is only ever this one.
WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  logging::Info("automation session takes the window");
  return s->view;
}

void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  logging::Warn("automation session started", {{"id", webkit_automation_session_get_id(session)}});
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnCreateWebView), s);
}

void SetIcon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    gtk_window_set_icon(window, pix);
    gtk_window_set_default_icon(pix);
  } else {
    logging::Warn("unable to load window icon", {{"error", GErrorText(err)}});
  }
  if (loader) g_object_unref(loader);
}

void BuildWindow(Shell* s) {
  const Options& o = s->opts;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s->window = win;
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), !o.frameless);
  gtk_window_set_default_size(GTK_WINDOW(win), o.width, o.height);
  gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  SetIcon(GTK_WINDOW(win), o.icon);

  // The window shows through until the page paints; give it the page's colour, opaque.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = strfmt::Sprintf("window { background-color: rgb(%d,%d,%d); }", int(o.background.r),
                                     int(o.background.g), int(o.background.b));
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web = webkit_web_context_get_default();
  // One local page: no need to keep pages or resources around for back/forward.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, kScheme, ServeAsset, s, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  if (o.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(OnAutomationStarted), s);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandler).c_str(), G_CALLBACK(OnMessage),
                   s);
  std::string js = RuntimeScript(o.bindings);
  WebKitUserScript* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, o.debug);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, o.debug);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm, "settings",
                                   settings, "is-controlled-by-automation", gboolean(o.automation), nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  s->view = view;
  GdkRGBA bg{o.background.r / 255.0, o.background.g / 255.0, o.background.b / 255.0, o.background.a / 255.0};
  webkit_web_view_set_background_color(view, &bg);
  gtk_widget_set_size_request(GTK_WIDGET(view), o.width, o.height);

  g_signal_connect(view, "button-press-event", G_CALLBACK(OnButton), s);
  g_signal_connect(view, "button-release-event", G_CALLBACK(OnButtonRelease), s);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), s);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), s);
  g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), s);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     auto* sh = static_cast<Shell*>(p);
                     sh->window = nullptr;
                     sh->view = nullptr;
                     gtk_main_quit();
                   }),
                   s);

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kOrigin) + "/").c_str());
  gtk_widget_show_all(win);
}

}  // namespace

const errors::Error& ErrAnotherInstance() {
  static const errors::Error e = errors::New("another instance is already running");
  return e;
}

const errors::Error& ErrAutomationRefused() {
  static const errors::Error e = errors::New("automation is only available in development builds");
  return e;
}

// The page is painted on the CPU (hardware acceleration is off), yet left alone GTK and WebKit
// bring up the GL stack in this process, and Mesa with it loads LLVM, about 30 MB: GDK probes
// GLX when it opens the display, and WebKit opens an EGL display to find the render node it
// hands to the web process, and another for the DMA-BUF renderer it does not use here. The
// web process needs an EGL display of its own whatever we do. The interpreter alone runs the
// page's small scripts fast enough, and leaving out the JIT saves the web process about 8 MB.
// Read when GTK and the web context start and inherited by the web processes.
void PrepareEnvironment() {
  process::SetOwnDefault("GDK_GL", "disable");
  process::SetOwnDefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (std::string node = RenderNode(); !node.empty()) {
    process::SetOwnDefault("WEBKIT_WEB_RENDER_DEVICE_FILE", node);
  } else {
    // No GPU: any value stops the search, and the web process then uses a surfaceless
    // display without a GBM device, as it would have anyway.
    process::SetOwnDefault("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
    process::SetOwnDefault("WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1");
  }
  process::SetOwnDefault("JSC_useJIT", "0");
  // GTK would take the whole locale from the environment, and with it a decimal comma in
  // every number printed from then on (log lines, texts). Only the character set is wanted.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

errors::Result<void> Run(Options opts) {
  if (opts.automation && opts.buildType != "dev") return errors::Fail(ErrAutomationRefused());
  if (!opts.programName.empty()) g_set_prgname(opts.programName.c_str());

  if (!opts.instanceId.empty()) {
    std::string name = LockName(opts.programName.empty() ? "orlith" : opts.programName, opts.instanceId);
    if (!AcquireLock(name, opts.lockDir)) return errors::Fail(ErrAnotherInstance());
  }

  if (!gtk_init_check(nullptr, nullptr))
    return errors::Fail(errors::New("unable to initialize GTK: cannot open display"));
  // Desktops match a window to its desktop file by WM_CLASS (X11) or app id (Wayland, the
  // program name). GTK's start-up sets the class to the program name capitalised.
  if (!opts.programName.empty()) gdk_set_program_class(opts.programName.c_str());

  auto* s = new Shell{std::move(opts)};
  gShell = s;
  if (s->opts.onStartup) RunHook(s->opts.onStartup);
  BuildWindow(s);
  logging::Debug("window built");
  gtk_main();
  gShell = nullptr;
  return {};
}

void Emit(std::string name, nlohmann::json args) {
  if (args.is_null()) args = nlohmann::json::array();
  if (!args.is_array()) args = nlohmann::json::array({std::move(args)});
  std::string script = "window.runtime&&window.runtime.__emit(" + Dump(name);
  for (const auto& a : args) script += "," + Dump(a);
  script += ");";
  OnMain([script = std::move(script)] {
    if (!gShell || !gShell->view) return;
    webkit_web_view_evaluate_javascript(
        gShell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &err);
          if (v) {
            g_object_unref(v);
          } else {
            logging::Warn("unable to deliver event", {{"error", GErrorText(err)}});
          }
        },
        nullptr);
  });
}

void Quit() {
  OnMain([] {
    if (gShell && gShell->window) gtk_widget_destroy(gShell->window);
  });
}

}  // namespace shell
