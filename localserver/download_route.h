// Package and icon downloads as a download host serves them: "Range:
// bytes=N-" gets 206 with the rest, no range 200 with the whole file.
//
// The other modes stand in for download hosts that misbehave, so that the
// tests of the desktop's downloads meet them; the local server serves
// kRanges only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tovik::localserver {

enum class DownloadMode {
  kRanges,               // "Range: bytes=N-" gets 206 with the rest, none 200
  kIgnoreRange,          // 200 with the whole file, whatever was asked
  kRangeRefused,         // 416, whatever was asked
  kServerError,          // 503 with a body of its own
  kDropAfter,            // as kRanges, the connection closed after `drop_after` body bytes
  kNoLength,             // as kRanges, chunked, without Content-Length
  kLongerThanAnnounced,  // as kRanges, `extra` bytes more than Content-Length says
};

struct Download {
  std::string block;  // the content: this block over and over
  uint64_t size = 0;  // 0: one block
  // Request i answers with modes[i]; the last one stays.
  std::vector<DownloadMode> modes{DownloadMode::kRanges};
  uint64_t drop_after = 0;
  uint64_t extra = 0;
  std::string content_type = "application/octet-stream";
};

// Answers one GET of `download`. A range the file cannot satisfy is 416
// with "Content-Range: bytes */SIZE".
void serve_download(const httplib::Request& req, httplib::Response& res, const Download& download, DownloadMode mode);

}  // namespace tovik::localserver
