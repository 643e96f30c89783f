// A bare WebKitGTK window: the launcher's size, one small page served from memory through a
// custom scheme, WebKit's defaults for everything else. Prints "loaded <unix ms>" once the
// page has finished loading, which bench/startup.sh reads as this program's start-up time.
// With --lean it first sets the process environment the launcher gives itself (no GL in this
// process, no JIT), so that what is left between the two is the launcher's own cost.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "app/shell/shell.h"

namespace {

constexpr char kPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Bare</title>"
    "<style>html,body{margin:0;height:100%;background:rgb(27,38,54);color:#eef2f8;"
    "font-family:sans-serif}</style></head><body><p>Hello.</p></body></html>";

void Serve(WebKitURISchemeRequest* req, gpointer) {
  GInputStream* in = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(in);
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %lld\n", static_cast<long long>(g_get_real_time() / 1000));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--lean") == 0) shell::PrepareEnvironment();
  gtk_init(&argc, &argv);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1026, 640);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bare", Serve, nullptr, nullptr);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
