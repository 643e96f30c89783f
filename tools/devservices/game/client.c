/* OrlithClient: the demo game the dev services publish. It shows what the launcher handed
 * it (command line with tokens masked, user, auth mode, build) and that the Java runtime it
 * was given runs, then stays until closed: a GTK window when a display is there, terminal
 * output otherwise. It also writes what it saw to <user-dir>/orlith-client-launch.txt so
 * end-to-end tests can check the launch without a screen.
 *
 * Test knobs: ORLITH_CLIENT_EXIT_AFTER=<seconds> ends it after that time with the status in
 * ORLITH_CLIENT_EXIT_CODE (default 0), or killed by the signal ORLITH_CLIENT_EXIT_SIGNAL (a
 * crash) with a last line on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef ORLITH_CLIENT_GTK
#include <gtk/gtk.h>
#endif

struct text {
  char* data;
  size_t len, cap;
};

static void append(struct text* t, const char* s) {
  size_t n = strlen(s);
  if (t->len + n + 1 > t->cap) {
    t->cap = (t->len + n + 1) * 2;
    t->data = realloc(t->data, t->cap);
    if (!t->data) abort();
  }
  memcpy(t->data + t->len, s, n + 1);
  t->len += n;
}

static const char* arg_value(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return "";
}

static int is_secret(const char* name) {
  return strcmp(name, "--identity-token") == 0 || strcmp(name, "--session-token") == 0;
}

/* The command line as one text, token values replaced by "***". */
static void masked_command_line(int argc, char** argv, struct text* out) {
  for (int i = 0; i < argc; ++i) {
    if (i) append(out, " ");
    append(out, i > 0 && is_secret(argv[i - 1]) ? "***" : argv[i]);
  }
}

/* The build.json next to the executable: {"channel": ..., "build": N, "version": ...}. */
static void read_build(char* channel, char* version, int* build) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 32);
  *build = 0;
  strcpy(channel, "?");
  strcpy(version, "?");
  if (n <= 0) return;
  exe[n] = '\0';
  char* slash = strrchr(exe, '/');
  if (!slash) return;
  strcpy(slash + 1, "build.json");
  FILE* f = fopen(exe, "r");
  if (!f) return;
  char buf[1024];
  size_t len = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[len] = '\0';
  char* p;
  if ((p = strstr(buf, "\"build\":"))) *build = atoi(p + 8);
  if ((p = strstr(buf, "\"channel\": \""))) sscanf(p + 12, "%63[^\"]", channel);
  if ((p = strstr(buf, "\"version\": \""))) sscanf(p + 12, "%63[^\"]", version);
}

/* Runs `<java> -version` and collects what it prints; returns its exit status. */
static int java_version(const char* java, struct text* out) {
  if (!*java) {
    append(out, "no Java runtime given (--java-exec is empty)\n");
    return -1;
  }
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl(java, java, "-version", (char*)NULL);
    fprintf(stderr, "cannot run %s: %s\n", java, strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf - 1)) > 0) {
    buf[n] = '\0';
    append(out, buf);
  }
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static int exit_code(void) {
  const char* c = getenv("ORLITH_CLIENT_EXIT_CODE");
  return c ? atoi(c) : 0;
}

/* Async-signal-safe: it runs from the alarm handler. */
static void finish(void) {
  const char* s = getenv("ORLITH_CLIENT_EXIT_SIGNAL");
  int sig = s ? atoi(s) : 0;
  if (sig > 0) {
    static const char last[] = "OrlithClient: fatal error, aborting\n";
    (void)!write(2, last, sizeof last - 1);
    signal(sig, SIG_DFL);
    raise(sig);
  }
  _exit(exit_code());
}

static void on_alarm(int sig) {
  (void)sig;
  finish();
}

#ifdef ORLITH_CLIENT_GTK
static GtkWidget* label(const char* markup) {
  GtkWidget* l = gtk_label_new(NULL);
  gtk_label_set_markup(GTK_LABEL(l), markup);
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  gtk_label_set_selectable(GTK_LABEL(l), TRUE);
  gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
  return l;
}

static gboolean on_timeout(gpointer data) {
  (void)data;
  fflush(NULL);
  finish();
  return G_SOURCE_REMOVE;
}

static void show_window(const char* summary, const char* cmdline, const char* java) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "Orlith");
  gtk_window_set_default_size(GTK_WINDOW(win), 760, 520);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  gtk_container_add(GTK_CONTAINER(win), box);
  char* title = g_markup_printf_escaped("<span size='x-large' weight='bold'>Orlith</span>\n%s", summary);
  gtk_box_pack_start(GTK_BOX(box), label(title), FALSE, FALSE, 0);
  g_free(title);
  char* cmd = g_markup_printf_escaped("<b>Command line</b>\n<tt>%s</tt>", cmdline);
  gtk_box_pack_start(GTK_BOX(box), label(cmd), FALSE, FALSE, 0);
  g_free(cmd);
  char* jv = g_markup_printf_escaped("<b>Java runtime</b>\n<tt>%s</tt>", java);
  gtk_box_pack_start(GTK_BOX(box), label(jv), FALSE, FALSE, 0);
  g_free(jv);
  GtkWidget* quit = gtk_button_new_with_label("Quit");
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), win);
  gtk_box_pack_end(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_widget_show_all(win);
  /* Focus on the button, or the first selectable label starts out all selected. */
  gtk_widget_grab_focus(quit);
  gtk_main();
}
#endif

int main(int argc, char** argv) {
  char channel[64], version[64];
  int build;
  read_build(channel, version, &build);

  struct text cmdline = {0}, java = {0}, summary = {0};
  masked_command_line(argc, argv, &cmdline);
  int java_status = java_version(arg_value(argc, argv, "--java-exec"), &java);

  char line[1024];
  snprintf(line, sizeof line, "Player: %s (%s)\nAuth mode: %s\nBuild: %d (%s, channel %s)\nJava: %s",
           arg_value(argc, argv, "--name"), arg_value(argc, argv, "--uuid"), arg_value(argc, argv, "--auth-mode"),
           build, version, channel, java_status == 0 ? "runs" : "failed");
  append(&summary, line);

  const char* user_dir = arg_value(argc, argv, "--user-dir");
  if (*user_dir) {
    char path[4096];
    snprintf(path, sizeof path, "%s/orlith-client-launch.txt", user_dir);
    FILE* f = fopen(path, "w");
    if (f) {
      fprintf(f, "%s\nCommand line: %s\nJava status: %d\n", summary.data, cmdline.data, java_status);
      fclose(f);
    }
  }

  const char* after = getenv("ORLITH_CLIENT_EXIT_AFTER");
  if (after) {
    signal(SIGALRM, on_alarm);
    alarm((unsigned)atoi(after));
  }

#ifdef ORLITH_CLIENT_GTK
  if (gtk_init_check(&argc, &argv)) {
    if (after) g_timeout_add_seconds((guint)atoi(after), on_timeout, NULL);
    show_window(summary.data, cmdline.data, java.data ? java.data : "");
    return exit_code();
  }
#endif
  printf("Orlith (no display, terminal mode)\n%s\nCommand line: %s\nJava runtime:\n%s", summary.data, cmdline.data,
         java.data ? java.data : "");
  printf("Running; stop with Ctrl-C.\n");
  fflush(stdout);
  for (;;) pause();
}
