#include "desktop/app/command.h"

#include <future>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/pool.h"

namespace tovik::desktop {

const Json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Error Args::missing(std::string_view key) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: missing required key `" +
               std::string(key) + "`");
}

Error Args::invalid(std::string_view key, const Error& why) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why.message());
}

// The strict reader's conversions give the checks and their texts:
// integers within their width, no fraction, no other JSON type. A string
// of the wrong type is named without its text ("invalid type: string,
// expected a boolean"): it may be a password in the wrong place.
template <class T>
Result<T> Args::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  auto r = json::decode_value<T>(*v, json::FoundStrings::kKindOnly);
  if (!r) return invalid(key, r.error());
  return std::move(*r);
}

template <class T>
Result<std::optional<T>> Args::optional(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = json::decode_value<T>(*v, json::FoundStrings::kKindOnly);
  if (!r) return invalid(key, r.error());
  return std::optional<T>(std::move(*r));
}

Result<std::string> Args::text(std::string_view key) const { return required<std::string>(key); }
Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  return optional<std::string>(key);
}
Result<bool> Args::flag(std::string_view key) const { return required<bool>(key); }
Result<int64_t> Args::i64(std::string_view key) const { return required<int64_t>(key); }
Result<uint64_t> Args::u64(std::string_view key) const { return required<uint64_t>(key); }

Result<Json> Args::value(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return missing(key);
  return *v;
}

Result<std::optional<Json>> Args::optional_value(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<Json>();
  return std::optional<Json>(*v);
}

Answer::Answer(const Json& value) : text_(json::write(value)) {}

Result<Answer> answer(Result<Json> result) {
  if (!result) return std::move(result).error();
  return Answer(*result);
}

void CommandTable::add(std::string name, Runs runs, Handler handler) {
  commands_.insert_or_assign(std::move(name), Command{runs, std::move(handler)});
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

Result<Answer> run_handler(const Command& command, std::string_view name, AppState& state, const Json& args) {
  try {
    return command.handler(state, Args(name, args));
  } catch (...) {
    return failure_of(std::current_exception());
  }
}

}  // namespace

bool Dispatcher::invoke(std::string_view name, Json args, Reply reply) {
  const Command* command = table_.find(name);
  if (!command) return false;
  if (command->runs == Runs::kNow) {
    reply(run_handler(*command, name, *state_, args));
    return true;
  }
  commands_.post([state = state_, command, name = std::string(name), args = std::move(args),
                  reply = std::move(reply)] { reply(run_handler(*command, name, *state, args)); });
  return true;
}

Error unknown_command(std::string_view name) { return Error("command " + std::string(name) + " not found"); }

Result<Answer> call_command(Dispatcher& dispatcher, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Result<Answer>>>();
  std::future<Result<Answer>> done = promise->get_future();
  if (!dispatcher.invoke(name, std::move(args), [promise](Result<Answer> r) { promise->set_value(std::move(r)); })) {
    return unknown_command(name);
  }
  return done.get();
}

}  // namespace tovik::desktop
