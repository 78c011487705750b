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
#include <type_traits>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct AppState;
class WorkerPool;

using json::Json;

// A command declares its arguments as a record beside it: one member per
// argument under its camelCase key, in the order they are checked.
//
//   struct LoginArgs { std::string email; ...; bool auto_login = false; };
//   constexpr auto json_record(std::type_identity<LoginArgs>) {
//     return json::record<LoginArgs>("LoginArgs", json::field("email", &LoginArgs::email), ...,
//                                    json::field("autoLogin", &LoginArgs::auto_login));
//   }
//
// and registers with CommandTable::add<LoginArgs>. The table reads the
// record before the handler runs, so a refused call changes nothing: each
// member by its key in field order, a missing required one or one of the
// wrong JSON type (the strict reader's conversions: integers within their
// width, no fraction, no other JSON type) refused with
// "invalid args `KEY` for command `NAME`: " and the reader's description,
// in which a string found is never quoted ("invalid type: string, expected
// a boolean": it may be a password in the wrong place). An optional
// argument that is absent or null is none; arguments that are not an
// object have no keys.
template <json::Record A>
Result<A> read_args(std::string_view command, const Json& args);

// The argument error of one member, the one form of every command's.
Error invalid_args(std::string_view command, const json::MemberFailure& failure);

template <json::Record A>
Result<A> read_args(std::string_view command, const Json& args) {
  A out{};
  if (auto failure = json::decode_members(args, out, json::FoundStrings::kKindOnly)) {
    return invalid_args(command, *failure);
  }
  return out;
}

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

// A registered command: its arguments still as the call's JSON value.
using Handler = std::function<Result<Answer>(AppState&, const Json& args)>;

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
  // A command with the argument record A: `handler(state, args)` with the
  // arguments read (read_args).
  template <json::Record A, class F>
  requires std::is_invocable_r_v<Result<Answer>, F, AppState&, const A&> void add(const std::string& name, Runs runs,
                                                                                  F handler) {
    add_handler(name, runs,
                [command = name, handler = std::move(handler)](AppState& state, const Json& args) -> Result<Answer> {
                  auto read = read_args<A>(command, args);
                  TOVIK_TRY(read);
                  return handler(state, *read);
                });
  }
  // A command without arguments: whatever the call passes is not looked at.
  template <class F>
  requires std::is_invocable_r_v<Result<Answer>, F, AppState&> void add(const std::string& name, Runs runs, F handler) {
    add_handler(name, runs, [handler = std::move(handler)](AppState& state, const Json&) -> Result<Answer> {
      return handler(state);
    });
  }
  const Command* find(std::string_view name) const;

 private:
  void add_handler(std::string name, Runs runs, Handler handler);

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
