/*
 * Frames JSON values as lines on a pipe. LineReader refills its buffer only when it is used up and
 * carries leftover bytes over to the next call; the read functions parse the line it gives, and
 * the write function adds the line feed that ends one.
 */
#include "agent/pipe_message.h"

#include <cstring>

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/text.h"

namespace tovik::agent {

Result<std::string> LineReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto n = stream_.read_some(buffer_, sizeof(buffer_));
      TOVIK_TRY(n);
      if (*n == 0) break;
      begin_ = 0;
      end_ = *n;
    }
    const char* start = buffer_ + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    // With "ab\ncd" buffered, take is 3 and "cd" stays for the next call.
    const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - begin_;
    // Checked before the append, so `line` never grows past the limit. Exactly 1048576 bytes still
    // pass.
    if (line.size() + take > kMaxPipeLine) return Error("pipe message too large");
    line.append(start, take);
    begin_ += take;
    if (newline) break;
  }
  // Lines are UTF-8 text; the JSON reader does not look inside every value.
  if (!is_valid_utf8(line)) return Error("pipe message is not valid UTF-8");
  return line;
}

Result<json::Json> read_pipe_message(LineReader& reader) {
  auto line = reader.read_line();
  TOVIK_TRY(line);
  return json::parse(*line).context("decode pipe message");
}

// For a single message: bytes buffered beyond its line are lost with this temporary reader.
Result<json::Json> read_pipe_message(platform::PipeStream& stream) {
  LineReader reader(stream);
  return read_pipe_message(reader);
}

Status write_pipe_message(platform::PipeStream& stream, const json::Json& value) {
  std::string text = json::canonical(value);
  text += '\n';
  return stream.write_all(text);
}

}  // namespace tovik::agent
