// The bridge between the page and the program.
//
// Calls: the page's bridge module sends each call as JSON text
// {"id", "name", "args"} (or {"id", "window"} for a window operation) to a
// script message handler with reply. The handler lives in a script world of
// the bridge's own, injected into the top frame of the program's origin
// only; a frame of another origin has no way to it. A call from any page
// but the program's own is dropped unanswered. The answer is JSON text
// {"id", "ok": value} or {"id", "error": text}, the error being the
// outermost message of the command's failure.
//
// Events: emitted from any thread, queued in order and handed to the page
// in batches on the window's thread, so none is lost or overtaken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/seams.h"

namespace tovik::shell {

// Hands a call to the commands: false when no command has the name. The
// answer (the value's JSON text, or the failure) may come from any thread.
using Answer = std::function<void(Result<std::string>)>;
using CommandSink = std::function<bool(std::string_view name, json::Json args, Answer answer)>;

// The page's window operations: "minimize", "toggle-maximize",
// "request-close", "start-dragging".
using WindowRequest = std::function<Status(std::string_view operation)>;

class Bridge {
 public:
  // Installs the handler and the bridge's script on `content` (before the
  // web view loads anything); `view` is the one web view using it.
  Bridge(WebKitUserContentManager* content, WebKitWebView* view, CommandSink commands, WindowRequest window);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Delivers events to the page; outlives the bridge, failing once it is
  // gone.
  std::shared_ptr<desktop::EventEmitter> events() const { return events_; }

  // What the handler, the emitter and pending flushes share.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<desktop::EventEmitter> events_;
};

}  // namespace tovik::shell
