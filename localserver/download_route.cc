/*
 * Answers a download request in the way the given mode asks for, from content made of one block
 * repeated up to the file's size. Fixed refusals return early; otherwise the Range header decides
 * the first byte and the status, and the mode then picks a content provider. The providers run
 * after the function has returned, so they hold the block through a shared pointer and compute
 * each piece from its offset.
 */
#include "localserver/download_route.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace tovik::localserver {

namespace {

// Writes bytes [from, to) of the block repeated without end.
bool write_span(httplib::DataSink& sink, const std::shared_ptr<const std::string>& block, uint64_t from, uint64_t to) {
  // The block must not be empty, since offsets are taken modulo its size. With a 10-byte block,
  // bytes 7 to 25 go out as pieces of 3, 10 and 5.
  while (from < to) {
    const uint64_t start = from % block->size();
    const uint64_t n = std::min<uint64_t>(to - from, block->size() - start);
    if (!sink.write(block->data() + start, static_cast<size_t>(n))) return false;
    from += n;
  }
  return true;
}

// The N of "bytes=N-"; none for any other form.
bool range_start(const std::string& range, uint64_t& from) {
  // Eight characters is the shortest form with a digit, "bytes=0-". The check also keeps `first`
  // before `last` below.
  if (!range.starts_with("bytes=") || !range.ends_with("-") || range.size() < 8) return false;
  const char* first = range.data() + 6;
  const char* last = range.data() + range.size() - 1;
  auto [end, ec] = std::from_chars(first, last, from);
  return ec == std::errc() && end == last;
}

}  // namespace

void serve_download(const httplib::Request& req, httplib::Response& res, const Download& d, DownloadMode mode) {
  // Ranges are answered here, by the mode; the library must not apply
  // the request's range a second time.
  const_cast<httplib::Request&>(req).ranges.clear();
  // A copy of the content owned by the providers, so they do not depend on `d` living until the
  // body is sent.
  auto block = std::make_shared<const std::string>(d.block);
  const uint64_t size = d.size ? d.size : d.block.size();
  if (mode == DownloadMode::kServerError) {
    res.status = 503;
    res.set_content("the download host is down", "text/plain");
    return;
  }
  if (mode == DownloadMode::kRangeRefused) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("range not satisfiable", "text/plain");
    return;
  }
  uint64_t from = 0;
  const std::string range = req.get_header_value("Range");
  // Other forms of Range are ignored, as a server may: the whole file.
  if (mode != DownloadMode::kIgnoreRange && range_start(range, from)) {
    // For a size of 100, "bytes=99-" gets the last byte with "bytes 99-99/100", while "bytes=100-"
    // has nothing left and gets 416.
    if (from >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  const std::string& type = d.content_type;
  if (mode == DownloadMode::kNoLength) {
    // The position sits in shared memory so that it carries over from call to call. With 2.5 MiB
    // left, the calls send 1, 1 and 0.5 MiB, and a fourth one ends the body.
    auto next = std::make_shared<uint64_t>(from);
    res.set_chunked_content_provider(type, [block, next, size](size_t, httplib::DataSink& sink) {
      if (*next >= size) {
        sink.done();
        return true;
      }
      const uint64_t start = *next;
      *next = std::min<uint64_t>(size, start + (uint64_t{1} << 20));  // one chunk
      return write_span(sink, block, start, *next);
    });
    return;
  }
  if (mode == DownloadMode::kLongerThanAnnounced) {
    // Everything, the extra bytes included, goes out in the first call.
    const uint64_t sent = size + d.extra;
    // The announced length leaves `extra` out: with size 100, extra 5 and no range, Content-Length
    // says 100 and 105 bytes are written.
    res.set_content_provider(static_cast<size_t>(size - from), type,
                             [block, from, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               return write_span(sink, block, from + offset, sent);
                             });
    return;
  }
  // `drop_after` counts from the start of the range: with size 100, a range from 40 and drop_after
  // 10, 60 bytes are announced and sending stops at byte 50. In the other modes that come here the
  // cut is the size itself.
  const uint64_t cut = mode == DownloadMode::kDropAfter ? std::min(size, from + d.drop_after) : size;
  res.set_content_provider(static_cast<size_t>(size - from), type,
                           [block, from, cut](size_t offset, size_t, httplib::DataSink& sink) {
                             const uint64_t at = from + offset;
                             if (at >= cut) return false;  // the connection drops
                             const uint64_t next = std::min<uint64_t>(cut, at + (uint64_t{1} << 20));
                             return write_span(sink, block, at, next);
                           });
}

}  // namespace tovik::localserver
