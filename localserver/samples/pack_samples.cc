// Packs the local platform's samples at build time:
//   tovik-pack-samples SAMPLE_TOOL OUTPUT_FOLDER
// writes OUTPUT_FOLDER/samples.json and, beside it, the tool packages
// (tools/*.tvpkg), the component package (components/*.tvcomp) and the
// icons (assets/icons/*.png). The local server signs the releases with its
// own key when it imports them at its first start.
#include <cairo.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

#include "base/json/writer.h"
#include "localserver/package_writer.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tovik::localserver::PackageFiles;

// Used both as the program's key in the file map and as the manifest's entrypoint; the packer sets
// mode 0755 only where the two are equal.
constexpr char kEntrypoint[] = "tovik-sample-tool";
// The component's manifest, the greeter's identity and its dependency all take the id from here.
// The greeting text and the greeter's description spell it out by hand, so a change must be made
// there too.
constexpr char kComponentId[] = "tovik-sample-greetings";
constexpr char kComponentVersion[] = "1.0.0";

// Ends the run with status 1 and leaves the files already written in place; wrong arguments give
// status 2 instead.
[[noreturn]] void fail(const std::string& what) {
  std::cerr << "tovik-pack-samples: " << what << "\n";
  std::exit(1);
}

void write(const fs::path& path, const std::string& bytes) {
  tovik::Status written = tovik::storage::write_file_atomic(path, bytes);
  if (!written) fail(written.error().one_line());
}

// A square icon: a rounded tile of `rgb` with a light disc.
std::string icon_png(double r, double g, double b) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128);
  cairo_t* cr = cairo_create(surface);
  const double radius = 28;
  cairo_new_sub_path(cr);
  // The corners run clockwise from the top right, each centred 28 pixels in from its edges, here
  // at (100, 28). Cairo joins the end of one arc to the start of the next with a straight line,
  // which draws the sides.
  cairo_arc(cr, 128 - radius, radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, 128 - radius, 128 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, radius, 128 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_fill(cr);
  cairo_arc(cr, 64, 64, 30, 0, 2 * M_PI);
  // The disc lets a little of the tile through: a red of 0.16 shows as 0.85 + 0.15 * 0.16 = 0.874.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  // Cairo delivers the PNG in pieces. The lambda captures nothing, so that it converts to a C
  // function pointer, and reaches the string through the closure argument.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (png.empty()) fail("could not draw an icon");
  return png;
}

// One release of a tool: its package written under tools/, its entry of
// samples.json.
json tool_release(const fs::path& out, const std::string& binary, const json& identity, int64_t id,
                  const json& channels) {
  const std::string module_id = identity["module_id"];
  const std::string version = identity["version"];
  // The identity travels as sample-tool.json, which the program reads at its start, so one binary
  // can serve as every sample. It joins the map before the manifest is made, so that its digest is
  // listed too.
  PackageFiles files{{kEntrypoint, binary}, {"sample-tool.json", tovik::json::pretty(identity) + "\n"}};
  std::optional<json> dependencies;
  // Of the identities below only the greeter names a component; passing dependencies also raises
  // its schema_version to 2.
  if (identity.contains("component")) {
    dependencies = json::array({{{"component_id", kComponentId}, {"version", kComponentVersion}}});
  }
  json manifest = tovik::localserver::module_manifest(module_id, version, files, kEntrypoint, dependencies);
  // Set before packing, so that the manifest inside the package and the copy in samples.json
  // agree.
  manifest["single_instance"] = true;
  const std::string name = "tools/" + module_id + "-" + version + ".tvpkg";
  write(out / name, tovik::localserver::tool_package(manifest, files));
  return json{{"id", id}, {"version", version}, {"channels", channels}, {"package", name}, {"manifest", manifest}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tovik-pack-samples SAMPLE_TOOL OUTPUT_FOLDER\n";
    return 2;
  }
  auto binary = tovik::platform::read_file(argv[1]);
  if (!binary) fail(binary.error().one_line());
  const fs::path out = argv[2];

  // The shared component: a text the greeter shows.
  PackageFiles component_files{{"greetings.txt", "你好！这段话来自共享组件 tovik-sample-greetings 1.0.0。\n"},
                               {"LICENSE.txt", "Sample data of the Tovik Pellacor local platform.\n"}};
  // Only the greeting is listed as critical, while the digests cover the licence file as well.
  json component =
      tovik::localserver::component_manifest(kComponentId, kComponentVersion, component_files, {"greetings.txt"});
  // Kept relative to the output folder because the same text becomes the `package` entry in
  // samples.json.
  const std::string component_name = std::string("components/") + kComponentId + "-" + kComponentVersion + ".tvcomp";
  write(out / component_name, tovik::localserver::component_package(component, component_files));

  const json hello = {{"module_id", "tovik-sample-hello"}, {"title", "示例问候"}};
  // The two releases differ in version alone. Below, 1.1.0 goes to preview only and 1.0.0 to both
  // channels, so stable and preview have different newest versions.
  json hello_1 = hello, hello_2 = hello;
  hello_1["version"] = "1.0.0";
  hello_2["version"] = "1.1.0";
  // `file` must name an entry of component_files, since the tool joins it to the component's
  // folder to find its text.
  json greeter = {{"module_id", "tovik-sample-greeter"},
                  {"title", "示例组件查看器"},
                  {"version", "1.0.0"},
                  {"component", {{"id", kComponentId}, {"file", "greetings.txt"}}}};

  write(out / "assets/icons/tovik-sample-hello.png", icon_png(0.16, 0.47, 0.85));
  write(out / "assets/icons/tovik-sample-greeter.png", icon_png(0.10, 0.62, 0.45));
  write(out / "assets/icons/tovik-pellacor.png", icon_png(0.45, 0.30, 0.80));

  // Building this value also writes the tool packages, because tool_release is called inside the
  // initializer. The release ids 1 to 3 are given by hand, so a new release needs an unused one.
  json samples = {
      {"categories", json::array({{{"id", "samples"}, {"name", "示例"}}})},
      {"featured_module_ids", json::array({"tovik-sample-hello"})},
      {"branding_icon", "assets/icons/tovik-pellacor.png"},
      {"tools",
       json::array({
           {{"module_id", "tovik-sample-hello"},
            {"name", "示例问候"},
            {"description", "一个会打招呼的小窗口：启动、心跳、事件和激活都走工具协议。"},
            {"category", "samples"},
            {"icon", "assets/icons/tovik-sample-hello.png"},
            {"releases", json::array({tool_release(out, *binary, hello_2, 2, json::array({"preview"})),
                                      tool_release(out, *binary, hello_1, 1, json::array({"stable", "preview"}))})}},
           {{"module_id", "tovik-sample-greeter"},
            {"name", "示例组件查看器"},
            {"description", "需要共享组件 tovik-sample-greetings 才能显示内容。"},
            {"category", "samples"},
            {"icon", "assets/icons/tovik-sample-greeter.png"},
            {"releases", json::array({tool_release(out, *binary, greeter, 3, json::array({"stable", "preview"}))})}},
       })},
      {"components", json::array({{{"component_id", kComponentId},
                                   {"version", kComponentVersion},
                                   {"package", component_name},
                                   {"manifest", component}}})},
  };
  // Written last, so a run that fails earlier writes no index naming packages or icons it did not
  // produce.
  write(out / "samples.json", tovik::json::pretty(samples) + "\n");
  return 0;
}
