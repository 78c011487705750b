// A sample tool of the local platform: a small GTK window that speaks the
// tool side of the agent's protocol. It says hello on TOVIK_AGENT_PIPE with
// the launch id of its command line, sends a heartbeat every 20 seconds,
// sends a diagnostic event when it starts and when its button is pressed,
// serves an activation pipe that brings its window forward, and says close
// when its window is closed. Started without the agent it is only a window.
//
// What it is comes from "sample-tool.json" beside the executable (the
// package writes it): module_id, version, title, and optionally the shared
// component whose file it shows ("component": {"id", "file"}).
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json/basics.h"
#include "base/json/writer.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "protocol/tool_pipe.h"

namespace {

namespace fs = std::filesystem;
using tovik::json::Json;

struct Tool {
  std::string module_id;
  std::string version;
  std::string title;
  std::string launch_id;
  std::string component_text;  // what the component gave, or why it did not
  bool component_failed = false;
  uint32_t pid = 0;

  std::mutex write_mutex;
  std::optional<tovik::platform::PipeStream> agent;
  std::optional<tovik::platform::PipeListener> activation;
  std::atomic<int> activations{0};

  GtkWidget* window = nullptr;
  GtkWidget* status = nullptr;
  int events = 0;
};

Tool* g_tool = nullptr;

void say(const std::string& what) { std::fprintf(stderr, "sample tool: %s\n", what.c_str()); }

// One line to the agent; a pipe that broke is the agent's business.
void send_line(Tool& tool, const Json& message) {
  std::lock_guard lock(tool.write_mutex);
  if (!tool.agent) return;
  if (!tool.agent->write_all(tovik::json::canonical(message) + "\n")) say("the agent's pipe is closed");
}

void send_event(Tool& tool, const std::string& stage, const std::string& summary, const std::string& message) {
  send_line(tool, Json{{"type", "diagnostic_event"},
                       {"pid", tool.pid},
                       {"event",
                        {{"category", stage == "component" ? "startup_failure" : "sample"},
                         {"stage", stage},
                         {"summary", summary},
                         {"message", message},
                         {"severity", "info"}}}});
}

std::string launch_id_of(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--tovik-launch-id") return argv[i + 1];
  }
  return "";
}

bool read_identity(Tool& tool) {
  auto image = tovik::platform::process_image_path(tovik::platform::current_process_id());
  if (!image) return false;
  auto text = tovik::platform::read_file(fs::path(*image).parent_path() / "sample-tool.json");
  if (!text) return false;
  auto identity = tovik::json::parse(*text);
  if (!identity || !identity->is_object()) return false;
  tool.module_id = identity->value("module_id", "");
  tool.version = identity->value("version", "");
  tool.title = identity->value("title", tool.module_id);
  if (identity->contains("component")) {
    const Json& wanted = (*identity)["component"];
    const std::string id = wanted.value("id", "");
    tool.component_failed = true;
    tool.component_text = "没有收到共享组件 " + id;
    auto components = tovik::platform::get_env("TOVIK_COMPONENTS_JSON");
    auto parsed = components ? tovik::json::parse(*components) : tovik::Result<Json>(tovik::Error("none"));
    if (parsed && parsed->is_object() && parsed->contains(id) && (*parsed)[id].contains("path")) {
      const fs::path file = fs::path((*parsed)[id]["path"].get<std::string>()) / wanted.value("file", "");
      auto content = tovik::platform::read_file(file);
      if (content) {
        tool.component_failed = false;
        tool.component_text = *content;
      } else {
        tool.component_text = "共享组件的文件读不出来：" + file.string();
      }
    }
  }
  return !tool.module_id.empty() && !tool.version.empty();
}

void refresh_status(Tool& tool) {
  std::string text =
      "启动编号：" + (tool.launch_id.empty() ? std::string("（不是由授权代理启动的）") : tool.launch_id) +
      "\n已发送事件：" + std::to_string(tool.events) + "\n被激活次数：" + std::to_string(tool.activations.load());
  gtk_label_set_text(GTK_LABEL(tool.status), text.c_str());
}

gboolean present_window(gpointer) {
  refresh_status(*g_tool);
  gtk_window_present_with_time(GTK_WINDOW(g_tool->window), GDK_CURRENT_TIME);
  return G_SOURCE_REMOVE;
}

gboolean quit_tool(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean heartbeat(gpointer) {
  send_line(*g_tool, Json{{"type", "heartbeat"}, {"pid", g_tool->pid}});
  return G_SOURCE_CONTINUE;
}

void on_event_clicked(GtkButton*, gpointer) {
  Tool& tool = *g_tool;
  ++tool.events;
  // The e-mail address shows the agent's redaction on the way.
  send_event(tool, "button", "示例事件",
             "按钮被按下（第 " + std::to_string(tool.events) + " 次），联系 sample@mail.example");
  refresh_status(tool);
}

void on_destroy(GtkWidget*, gpointer) {
  send_line(*g_tool, Json{{"type", "close"}, {"pid", g_tool->pid}});
  gtk_main_quit();
}

// The agent never writes after the hello is accepted; the end of its pipe
// is the end of the session, and of this tool.
void watch_agent(Tool& tool) {
  char buffer[256];
  for (;;) {
    auto n = tool.agent->read_some(buffer, sizeof buffer);
    if (!n || *n == 0) break;
  }
  g_idle_add(quit_tool, nullptr);
}

void serve_activation(Tool& tool) {
  for (;;) {
    auto peer = tool.activation->accept();
    if (!peer) return;
    peer->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    char buffer[512];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      auto n = peer->read_some(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      line.append(buffer, *n);
    }
    ++tool.activations;
    g_idle_add(present_window, nullptr);
    (void)peer->write_all("{\"ok\":true}\n");
  }
}

GtkWidget* build_window(Tool& tool) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), tool.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 260);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 20);
  GtkWidget* heading = gtk_label_new(nullptr);
  g_autofree gchar* title = g_markup_escape_text(tool.title.c_str(), -1);
  g_autofree gchar* version = g_markup_escape_text(tool.version.c_str(), -1);
  const std::string markup = std::string("<big><b>") + title + "</b></big>  v" + version;
  gtk_label_set_markup(GTK_LABEL(heading), markup.c_str());
  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  if (!tool.component_text.empty()) {
    GtkWidget* component = gtk_label_new(tool.component_text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(component), TRUE);
    gtk_box_pack_start(GTK_BOX(box), component, FALSE, FALSE, 0);
  }
  tool.status = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(tool.status), 0);
  gtk_box_pack_start(GTK_BOX(box), tool.status, FALSE, FALSE, 0);
  GtkWidget* button = gtk_button_new_with_label("发送示例事件");
  g_signal_connect(button, "clicked", G_CALLBACK(on_event_clicked), nullptr);
  gtk_box_pack_end(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  tovik::platform::ignore_broken_pipe_signal();
  gtk_init(&argc, &argv);
  auto tool = std::make_unique<Tool>();
  g_tool = tool.get();
  tool->pid = tovik::platform::current_process_id();
  tool->launch_id = launch_id_of(argc, argv);
  if (!read_identity(*tool)) {
    say("sample-tool.json beside the program is missing or names no module_id and version");
    return 2;
  }

  auto pipe = tovik::platform::get_env("TOVIK_AGENT_PIPE");
  if (pipe && !tool->launch_id.empty()) {
    auto activation = tovik::platform::PipeListener::create("TovikPellacor.Activation." + tool->launch_id);
    if (activation) {
      tool->activation = std::move(*activation);
    } else {
      say("no activation pipe: " + activation.error().one_line());
    }
    auto agent = tovik::platform::connect_pipe_path(*pipe, std::chrono::seconds(2));
    if (!agent) {
      say("cannot reach the agent: " + agent.error().one_line());
      return 3;
    }
    tool->agent = std::move(*agent);
    tovik::protocol::ToolHello hello{"hello",         std::string(tovik::protocol::kToolProtocol),
                                     tool->module_id, tool->version,
                                     tool->launch_id, tool->pid,
                                     std::nullopt};
    if (tool->activation) hello.activation_pipe = tool->activation->path().string();
    {
      std::lock_guard lock(tool->write_mutex);
      if (!tool->agent->write_all(tovik::json::write(hello) + "\n")) return 3;
    }
    std::thread([t = tool.get()] { watch_agent(*t); }).detach();
    if (tool->activation) std::thread([t = tool.get()] { serve_activation(*t); }).detach();
    g_timeout_add_seconds(20, heartbeat, nullptr);
  }

  tool->window = build_window(*tool);
  refresh_status(*tool);
  gtk_widget_show_all(tool->window);
  if (tool->component_failed) {
    send_event(*tool, "component", "共享组件不可用", tool->component_text);
  } else {
    // The address shows the agent's redaction on the way to the platform.
    send_event(*tool, "start", "示例工具已启动",
               tool->title + " " + tool->version + " 已启动，问题请写信给 sample@mail.example");
  }
  gtk_main();
  // The detached threads end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
