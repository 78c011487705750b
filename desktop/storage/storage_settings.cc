/*
 * Builds the one shared settings object on first use and returns a reference to it.
 */
#include "desktop/storage/storage_settings.h"

namespace tovik::desktop {

StorageSettings& storage_settings() {
  static StorageSettings settings;
  return settings;
}

}  // namespace tovik::desktop
