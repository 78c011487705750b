#include "shell/main_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace tovik::shell {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_work(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::atomic<std::thread::id> g_main_thread;

}  // namespace

void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  post_to_main(std::move(work));
}

void post_to_main(std::function<void()> work) {
  // An idle-priority source would wait behind redraws; the default priority
  // keeps posted work in the order it was posted, ahead of idle work.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), delete_work);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace tovik::shell
