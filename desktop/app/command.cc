/*
 * Takes a command call from its name to its answer. The dispatcher looks the name up and runs the
 * handler at once or posts it to the pool; on both ways an exception from the handler is turned
 * into an error, so the reply is still called. call_command builds a blocking call on top by
 * letting the reply fill a promise.
 */
#include "desktop/app/command.h"

#include <future>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/pool.h"

namespace tovik::desktop {

Error invalid_args(std::string_view command, const json::MemberFailure& failure) {
  // A failure without a reader's error means that the key was absent, so the text is made from the
  // key itself.
  const std::string why = failure.error ? failure.error->message() : "missing required key `" + failure.key + "`";
  return Error("invalid args `" + failure.key + "` for command `" + std::string(command) + "`: " + why);
}

Answer::Answer(const Json& value) : text_(json::write(value)) {}

Result<Answer> answer(Result<Json> result) {
  if (!result) return std::move(result).error();
  return Answer(*result);
}

void CommandTable::add_handler(std::string name, Runs runs, Handler handler) {
  // Registering a name again replaces the earlier command.
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(handler)});
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

Result<Answer> run_handler(const Command& command, AppState& state, const Json& args) {
  try {
    return command.handler(state, args);
  } catch (...) {
    return failure_of(std::current_exception());
  }
}

}  // namespace

bool Dispatcher::invoke(std::string_view name, Json args, Reply reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  if (command->runs == Runs::kNow) {
    reply(run_handler(*command, *state_, args));
    return true;
  }
  commands_.post([state = state_, command, args = std::move(args), reply = std::move(reply)] {
    reply(run_handler(*command, *state, args));
  });
  return true;
}

Error unknown_command(std::string_view name) { return Error("command " + std::string(name) + " not found"); }

Result<Answer> call_command(Dispatcher& dispatcher, std::string_view name, Json args) {
  // Shared because the reply is a std::function, which needs a copyable callable, while a promise
  // can only be moved.
  auto promise = std::make_shared<std::promise<Result<Answer>>>();
  std::future<Result<Answer>> done = promise->get_future();
  // For an unknown name the reply never runs, so waiting on the future would block for good; the
  // error is returned instead.
  if (!dispatcher.invoke(name, std::move(args), [promise](Result<Answer> r) { promise->set_value(std::move(r)); })) {
    return unknown_command(name);
  }
  return done.get();
}

}  // namespace tovik::desktop
