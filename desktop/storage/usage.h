// The bytes under the storage root, by group of managed folders.
//
// Links are never followed or counted: a symbolic link (Windows: any
// reparse point, a junction included) counts 0 wherever it stands, and
// folders are walked by handle, so a folder swapped for a link during the
// count is not entered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct StorageUsage {
  uint64_t total_bytes = 0;         // the five groups below
  uint64_t components_bytes = 0;    // components, component-packages
  uint64_t tools_bytes = 0;         // tools, packages
  uint64_t data_bytes = 0;          // data
  uint64_t development_bytes = 0;   // dev
  uint64_t update_cache_bytes = 0;  // desktop-update-cache
};
constexpr auto json_record(std::type_identity<StorageUsage>) {
  using namespace json;
  return record<StorageUsage>(
      "StorageUsage", field("total_bytes", &StorageUsage::total_bytes),
      field("components_bytes", &StorageUsage::components_bytes), field("tools_bytes", &StorageUsage::tools_bytes),
      field("data_bytes", &StorageUsage::data_bytes), field("development_bytes", &StorageUsage::development_bytes),
      field("update_cache_bytes", &StorageUsage::update_cache_bytes));
}

// a + b, stopping at the largest value instead of wrapping.
constexpr uint64_t saturating_sum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The logical length of a file, or of every file in a folder tree. A path
// whose metadata cannot be read (missing, a broken link, no access) and a
// link count 0. An entry that cannot be examined, or a folder that cannot be
// listed, ends the count with the system's error.
Result<uint64_t> directory_size(const std::filesystem::path& path);

// The seven managed folders of the root, counted in their fixed order; the
// first error is the result. Nothing else under the root counts.
Result<StorageUsage> storage_usage(const std::filesystem::path& root);

}  // namespace tovik::desktop
