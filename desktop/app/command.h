// The form of every command of the web interface: a name, whether it runs
// on the calling thread or as a task, and a handler that takes the shared
// state and the call's JSON arguments and answers a JSON value or an error.
// The web interface receives the error's outermost message as its one text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

struct AppState;
class WorkerPool;

using json::Json;

// The arguments of one call: a JSON object with camelCase keys. Every getter
// refuses a missing or mistyped value with the argument error, whose text
// begins "invalid args `KEY` for command `NAME`: " followed by the reader's
// description, in which a string found is never quoted; an optional
// argument that is absent or null is none. Handlers take all their arguments before they
// act, so a refused call changes nothing.
class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  // Any JSON value, null included; the key must be present.
  Result<Json> value(std::string_view key) const;
  // Any JSON value; absent or null is none.
  Result<std::optional<Json>> optional_value(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, const Error& why) const;
  template <class T>
  Result<T> required(std::string_view key) const;
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const;

  std::string command_;
  const Json& object_;
};

// A command's answer as JSON text: a value is written compactly with its
// object keys in byte order; a record's writer keeps its field order.
class Answer {
 public:
  Answer(const Json& value);
  static Answer record_text(std::string text) { return Answer(std::move(text)); }
  const std::string& text() const { return text_; }

 private:
  explicit Answer(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A value-returning operation as a command's answer.
Result<Answer> answer(Result<Json> result);

using Handler = std::function<Result<Answer>(AppState&, const Args&)>;

enum class Runs {
  kNow,   // on the thread that delivers the call, before the next call
  kTask,  // on the command pool, several at once
};

struct Command {
  Runs runs = Runs::kTask;
  Handler handler;
};

// Commands by exact name (byte for byte).
class CommandTable {
 public:
  void add(std::string name, Runs runs, Handler handler);
  const Command* find(std::string_view name) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

using Reply = std::function<void(Result<Answer>)>;

// Delivers calls to their handlers: now-commands inline, tasks on the pool.
// The reply may come from another thread.
class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, const CommandTable& table, WorkerPool& commands)
      : state_(std::move(state)), table_(table), commands_(commands) {}

  // False when no command has this name; the reply is then not called.
  bool invoke(std::string_view name, Json args, Reply reply);

 private:
  std::shared_ptr<AppState> state_;
  const CommandTable& table_;
  WorkerPool& commands_;
};

// The answer to a call of a name no command has.
Error unknown_command(std::string_view name);

// Runs one command to its end on the calling thread's behalf (a task still
// runs on the pool) and gives its answer; an unknown name is an error.
Result<Answer> call_command(Dispatcher& dispatcher, std::string_view name, Json args);

}  // namespace tovik::desktop
