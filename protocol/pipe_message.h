// Line framing of every agent pipe: one compact JSON value per line, a line
// at most 1 MiB with its line feed.
//
// The framing is written over any stream with the pipe's two operations,
// `Result<size_t> read_some(char*, size_t)` (0 at the end of the data) and
// `Status write_all(std::string_view)`, so both programs speak it over
// their own pipes without this library depending on the platform's.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::protocol {

inline constexpr size_t kMaxPipeLine = 1048576;  // line feed included

// Adds `piece` to the line being read: "pipe message too large" once the
// line would pass the limit.
Status append_line_piece(std::string& line, std::string_view piece);
// The whole line read: "pipe message is not valid UTF-8" unless it is
// UTF-8 text.
Result<std::string> finish_line(std::string line);

// Reads lines from one stream through an 8 KiB buffer. A session keeps one
// reader for all its lines, since the buffer may already hold the next one.
template <class Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}

  // The bytes up to and including the first line feed, or up to the end of
  // the data (then possibly empty). Stops reading as soon as a line passes
  // the limit: "pipe message too large". A line that is not UTF-8 text fails
  // with "pipe message is not valid UTF-8". Read failures are the system's.
  Result<std::string> read_line() {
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
      const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - start) + 1 : end_ - begin_;
      TOVIK_TRY(append_line_piece(line, std::string_view(start, take)));
      begin_ += take;
      if (newline) break;
    }
    return finish_line(std::move(line));
  }

 private:
  Stream& stream_;
  char buffer_[8192];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Decodes one line as any JSON value; failures get "decode pipe message".
Result<json::Json> decode_pipe_line(std::string_view line);

template <class Stream>
Result<json::Json> read_pipe_message(LineReader<Stream>& reader) {
  auto line = reader.read_line();
  TOVIK_TRY(line);
  return decode_pipe_line(*line);
}

template <class Stream>
Result<json::Json> read_pipe_message(Stream& stream) {
  LineReader<Stream> reader(stream);
  return read_pipe_message(reader);
}

// The value in its canonical compact form and a line feed.
std::string pipe_line(const json::Json& value);

template <class Stream>
Status write_pipe_message(Stream& stream, const json::Json& value) {
  return stream.write_all(pipe_line(value));
}

}  // namespace tovik::protocol
