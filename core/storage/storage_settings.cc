/*
 * Holds the one StorageSettings of the process, built on first use and handed out by reference.
 */
#include "core/storage/storage_settings.h"

namespace tovik::storage {

StorageSettings& storage_settings() {
  static StorageSettings settings;
  return settings;
}

}  // namespace tovik::storage
