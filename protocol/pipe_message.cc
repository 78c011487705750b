#include "protocol/pipe_message.h"

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace tovik::protocol {

Status append_line_piece(std::string& line, std::string_view piece) {
  if (line.size() + piece.size() > kMaxPipeLine) return Error("pipe message too large");
  line.append(piece);
  return {};
}

Result<std::string> finish_line(std::string line) {
  // Lines are UTF-8 text; the JSON reader does not look inside every value.
  if (!is_valid_utf8(line)) return Error("pipe message is not valid UTF-8");
  return line;
}

Result<json::Json> decode_pipe_line(std::string_view line) { return json::parse(line).context("decode pipe message"); }

std::string pipe_line(const json::Json& value) {
  std::string text = json::canonical(value);
  text += '\n';
  return text;
}

}  // namespace tovik::protocol
