/*
 * Carries calls from the page to the program and events back to the page. A message arrives in
 * on_message and is decoded by take_call, which answers a window operation at once and hands a
 * named command to the sink, whose later answer is brought to the main thread. Events take the
 * other way: emit queues them under a lock and a posted flush sends the whole queue as one script.
 * The signal handler shares ownership of the Core, while the emitter and posted flushes hold it
 * weakly and so cannot keep it alive after the bridge.
 */
#include "shell/bridge.h"

#include <mutex>
#include <optional>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/command.h"
#include "shell/app_scheme.h"
#include "shell/glib_ptr.h"
#include "shell/main_thread.h"
// Generated C without C++ linkage of its own.
extern "C" {
#include "shell/tovik_shell_resources.h"
}

namespace tovik::shell {

namespace {

// The signal detail in the Bridge constructor spells this name out again, so the two must change
// together.
constexpr char kHandler[] = "tovik";
// The message handler, the injected script and the event delivery must all name the same world,
// since globals of one script world are not visible in another.
constexpr char kWorld[] = "tovik-bridge";
constexpr char kWorldScript[] = "/com/tovik/pellacor/shell/bridge_world.js";

using json::Json;

struct BridgeCall {
  Json id;
  std::optional<std::string> name;
  Json args = Json::object();
  std::optional<std::string> window;
};
constexpr auto json_record(std::type_identity<BridgeCall>) {
  using namespace json;
  return record<BridgeCall>("BridgeCall", field("id", &BridgeCall::id), field("name", &BridgeCall::name),
                            field("args", &BridgeCall::args, kDefault), field("window", &BridgeCall::window));
}

// The answer is already JSON text and is pasted in as it is, while the error is plain text and has
// to be written as a JSON string. Id 7 with the answer null gives {"id":7,"ok":null}.
std::string reply_text(const Json& id, const Result<std::string>& answer) {
  std::string text = "{\"id\":" + json::write(id);
  if (answer) return text + ",\"ok\":" + *answer + "}";
  return text + ",\"error\":" + json::write(Json(answer.error().message())) + "}";
}

// One pending answer: the page's promise, its context, and the call's id.
struct PendingReply {
  // Both pointers are owned references, which is what lets a command answer after the signal
  // handler has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Json id;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, Json call_id)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), id(std::move(call_id)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const Result<std::string>& answer) {
    const std::string text = reply_text(id, answer);
    GObjectPtr<JSCValue> value(
        jsc_value_new_string_from_bytes(context, GBytesPtr(g_bytes_new(text.data(), text.size())).get()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

}  // namespace

struct Bridge::Core {
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  CommandSink commands;
  WindowRequest window;
  gulong signal = 0;

  // Guards the queue and the flag below, the two fields that emitting threads change.
  std::mutex mutex;
  std::vector<std::string> queued;  // "[name,payload]" each, in order
  // True from the moment a flush is posted until it takes the queue.
  bool flush_posted = false;

  void flush() {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mutex);
      // The queue is taken and the flag cleared under one lock. Were the flag cleared later, an
      // event queued in between would see a flush as still posted and wait for the next event. The
      // script is built after the lock is released, so emitters wait only for the swap.
      batch.swap(queued);
      flush_posted = false;
    }
    if (batch.empty()) return;
    std::string items = "[";
    for (size_t i = 0; i < batch.size(); ++i) {
      if (i) items += ',';
      items += batch[i];
    }
    items += ']';
    // The array is encoded a second time, as a string literal: [["a",1]] is passed as
    // "[[\"a\",1]]". Payload text thus stays data and is not parsed as script.
    const std::string script = "tovikDeliverEvents(" + json::write(Json(std::move(items))) + ")";
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), kWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          // A page between two loads misses the batch; nothing to report it to.
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
        },
        nullptr);
  }
};

namespace {

class Events : public desktop::EventEmitter {
 public:
  explicit Events(std::weak_ptr<Bridge::Core> core) : core_(std::move(core)) {}

  Status emit(std::string_view event, const desktop::EventPayload& payload) override {
    auto core = core_.lock();
    if (!core) return Error("the window is closed");
    std::string item = "[";
    item += json::write(Json(std::string(event)));
    item += ',';
    item += payload.text();
    item += ']';
    bool post = false;
    {
      std::lock_guard lock(core->mutex);
      core->queued.push_back(std::move(item));
      // Only the emit that finds the flag clear posts a flush. Of three events queued before the
      // flush runs, the first posts and all three travel in one batch.
      post = !core->flush_posted;
      core->flush_posted = true;
    }
    if (post) {
      post_to_main([weak = core_] {
        if (auto alive = weak.lock()) alive->flush();
      });
    }
    return {};
  }

 private:
  std::weak_ptr<Bridge::Core> core_;
};

void take_call(const std::shared_ptr<Bridge::Core>& core, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  // The id is not known before decoding, so a call that fails to decode is answered with a null
  // id.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), nullptr);
  auto call = json::decode<BridgeCall>(text.get());
  if (!call) {
    pending->send(call.error().context("invalid bridge call"));
    return;
  }
  pending->id = call->id;
  // A window operation takes precedence: if a call has both fields, its name is ignored.
  if (call->window) {
    Status done = core->window(*call->window);
    pending->send(done ? Result<std::string>("null") : Result<std::string>(std::move(done).error()));
    return;
  }
  if (!call->name) {
    pending->send(Error("invalid bridge call: neither `name` nor `window`"));
    return;
  }
  const std::string name = *call->name;
  // The reply object belongs to the window's thread: the last reference
  // moves there with the answer, so no other thread lets go of it.
  Answer answer = [pending](Result<std::string> result) mutable {
    run_on_main([owner = std::move(pending), result = std::move(result)] {
      // The first call moves the reply out of this function object, so calling the same object
      // again finds it null and sends nothing.
      if (owner) owner->send(result);
    });
  };
  pending.reset();
  // The sink receives a copy of the answer, so this one can still report an unknown command when
  // the sink returns false.
  if (!core->commands(name, std::move(call->args), answer)) answer(desktop::unknown_command(name));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& core = *static_cast<std::shared_ptr<Bridge::Core>*>(data);
  // Only the program's own page is served; the handler is not even visible
  // elsewhere, and this holds should the page ever be somewhere else.
  const char* uri = webkit_web_view_get_uri(core->view);
  if (!uri || !is_app_address(uri)) return TRUE;
  // An exception must not unwind through GLib's C frames that called this handler, so it becomes
  // an error reply here.
  try {
    take_call(core, value, reply);
  } catch (const std::exception& e) {
    PendingReply(reply, jsc_value_get_context(value), nullptr).send(Error(e.what()));
  }
  return TRUE;
}

// Runs when GLib releases the closure, so the handler's reference to the Core lasts as long as the
// connection.
void delete_core_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Bridge::Core>*>(data); }

}  // namespace

Bridge::Bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandSink commands, WindowRequest window)
    : core_(std::make_shared<Core>()) {
  core_->content = content;
  core_->view = view;
  core_->commands = std::move(commands);
  core_->window = std::move(window);
  events_ = std::make_shared<Events>(core_);

  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld);
  core_->signal = g_signal_connect_data(content, "script-message-with-reply-received::tovik", G_CALLBACK(on_message),
                                        new std::shared_ptr<Core>(core_), delete_core_ref, GConnectFlags(0));

  GBytesPtr source(g_resource_lookup_data(tovik_shell_resources_get_resource(), kWorldScript,
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
  // Built with the explicit size because GBytes does not promise a terminating null, which the
  // call below needs.
  const std::string script(static_cast<const char*>(g_bytes_get_data(source.get(), nullptr)),
                           g_bytes_get_size(source.get()));
  const std::string allow = std::string(kAppOrigin) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

Bridge::~Bridge() {
  // Disconnecting releases the handler's share of the Core. Once core_ goes as well, emit returns
  // an error and flushes still posted do nothing.
  g_signal_handler_disconnect(core_->content, core_->signal);
  webkit_user_content_manager_unregister_script_message_handler_in_world(core_->content, kHandler, kWorld);
}

}  // namespace tovik::shell
