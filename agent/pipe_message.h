// Line framing of every agent pipe: one compact JSON value per line, a line
// at most 1 MiB with its line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json/basics.h"
#include "platform/pipe.h"

namespace tovik::agent {

inline constexpr size_t kMaxPipeLine = 1048576;  // line feed included

// Reads lines from one stream through an 8 KiB buffer. A session keeps one
// reader for all its lines, since the buffer may already hold the next one.
class LineReader {
 public:
  explicit LineReader(platform::PipeStream& stream) : stream_(stream) {}

  // The bytes up to and including the first line feed, or up to the end of
  // the data (then possibly empty). Stops reading as soon as a line passes
  // the limit: "pipe message too large". A line that is not UTF-8 text fails
  // with "pipe message is not valid UTF-8". Read failures are the system's.
  Result<std::string> read_line();

 private:
  platform::PipeStream& stream_;
  char buffer_[8192];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Decodes one line as any JSON value; failures get "decode pipe message".
Result<json::Json> read_pipe_message(LineReader& reader);
Result<json::Json> read_pipe_message(platform::PipeStream& stream);

// Writes the value in its canonical compact form and a line feed.
Status write_pipe_message(platform::PipeStream& stream, const json::Json& value);

}  // namespace tovik::agent
