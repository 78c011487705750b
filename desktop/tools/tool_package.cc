/*
 * Unpacks a tool package after checking that it is the one asked for, and writes the dependency
 * list of an installed version. Extraction runs in a fixed order: the manifest is read from the
 * archive and compared with the wanted module and version, then the entries are staged, and last
 * the staged files are checked against the manifest's digests.
 */
#include "desktop/tools/tool_package.h"

#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/tools/tool_records.h"
#include "desktop/tools/zip_reader.h"
#include "platform/file_ops.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

Result<ToolModuleManifest> read_tool_module_manifest(const ZipArchive& archive) {
  auto text = archive.read_whole(kToolModuleManifestName);
  TOVIK_TRY(text);
  return json::parse(*text);
}

Status extract_tool_package(const fs::path& package, const fs::path& target, std::string_view module_id,
                            std::string_view version, const ExtractedFileHook& on_file) {
  auto archive = ZipArchive::open(package);
  TOVIK_TRY(archive);
  auto manifest = read_tool_module_manifest(*archive);
  TOVIK_TRY(manifest);
  const std::string* id = text_member(*manifest, "module_id");
  const std::string* ver = text_member(*manifest, "version");
  // A missing or non-text member counts as a mismatch too. The test stands before the extraction,
  // so a package of another tool or version puts nothing into the target.
  if (!id || *id != module_id || !ver || *ver != version) return Error(kToolModuleMismatch);

  TOVIK_TRY(extract_package_entries(*archive, target,
                                    {kToolModuleManifestName, kToolUnsafePath, kToolPackageDigestMismatch}, on_file));
  const Json* files = member(*manifest, "files");
  if (!files || !files->is_object()) return Error(kToolNoFileDigests);
  return verify_staged_files(target, *files, kToolFileMismatchPrefix);
}

Status write_tool_dependencies(const fs::path& folder, const json::Json& manifest) {
  const Json* dependencies = member(manifest, "dependencies");
  const std::string text = json::canonical(dependencies && dependencies->is_array() ? *dependencies : Json::array());
  auto writer = platform::OutputFile::open(folder / kDependenciesFileName, platform::OutputFile::Mode::kTruncate);
  TOVIK_TRY(writer);
  TOVIK_TRY(writer->write(text));
  // The result of closing is passed on, since a write error may show only when the file is closed.
  return writer->close();
}

}  // namespace tovik::desktop
