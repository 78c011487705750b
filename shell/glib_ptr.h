// Owning pointers for GLib and GObject references.
#pragma once

#include <memory>

#include <glib-object.h>

namespace tovik::shell {

// Deleters and unique_ptr aliases that give back one GLib or GObject reference, or one allocation,
// at the end of a scope. unique_ptr skips the deleter for null, so an alias may hold null.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace tovik::shell
