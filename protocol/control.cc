/*
 * Packs a failure's message into the JSON object sent as reply.
 */
#include "protocol/control.h"

namespace tovik::protocol {

json::Json error_reply(const Error& error) { return json::Json{{"error", error.message()}, {"ok", false}}; }

}  // namespace tovik::protocol
