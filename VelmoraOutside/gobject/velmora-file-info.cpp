/*
 * Holds the facts of one file system item in a GObject that has getters and no setters. The fields
 * get their values in fileInfoOf(), which writes straight into the struct after construction, and
 * the finalizer releases what was put there. The name and the time that the getters return still
 * belong to the object, so a caller who needs them longer copies the one and references the other.
 */
#include "VelmoraOutside/gobject/velmora-file-info.h"

#include <chrono>

#include "VelmoraOutside/gobject/velmora-conversions.h"

struct _VelmoraFileInfo {
  GObject parent_instance;
  char* name;
  gboolean is_directory;
  gboolean is_executable;
  gint64 size;
  GDateTime* modified;  // or null
};

G_DEFINE_FINAL_TYPE(VelmoraFileInfo, velmora_file_info, G_TYPE_OBJECT)

static void velmora_file_info_finalize(GObject* object) {
  VelmoraFileInfo* self = VELMORA_FILE_INFO(object);
  g_free(self->name);
  g_clear_pointer(&self->modified, g_date_time_unref);
  G_OBJECT_CLASS(velmora_file_info_parent_class)->finalize(object);
}

static void velmora_file_info_class_init(VelmoraFileInfoClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velmora_file_info_finalize;
}

static void velmora_file_info_init(VelmoraFileInfo*) {}

const char* velmora_file_info_get_name(VelmoraFileInfo* self) {
  g_return_val_if_fail(VELMORA_IS_FILE_INFO(self), nullptr);
  return self->name;
}

gboolean velmora_file_info_is_directory(VelmoraFileInfo* self) {
  g_return_val_if_fail(VELMORA_IS_FILE_INFO(self), FALSE);
  return self->is_directory;
}

gboolean velmora_file_info_is_executable(VelmoraFileInfo* self) {
  g_return_val_if_fail(VELMORA_IS_FILE_INFO(self), FALSE);
  return self->is_executable;
}

gint64 velmora_file_info_get_size(VelmoraFileInfo* self) {
  g_return_val_if_fail(VELMORA_IS_FILE_INFO(self), 0);
  return self->size;
}

GDateTime* velmora_file_info_get_modified(VelmoraFileInfo* self) {
  g_return_val_if_fail(VELMORA_IS_FILE_INFO(self), nullptr);
  return self->modified;
}

namespace velmora {

VelmoraFileInfo* GObjectValues::fileInfoOf(const HelperFileInfo& info) {
  auto* made = static_cast<VelmoraFileInfo*>(g_object_new(VELMORA_TYPE_FILE_INFO, nullptr));
  made->name = g_strdup(info.name.c_str());
  made->is_directory = info.isDirectory;
  made->is_executable = info.isExecutable;
  made->size = info.size;
  if (const auto when = info.modifiedTime()) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when->time_since_epoch()).count();
    // Whole seconds first (rounded down, also before 1970), then the microseconds past them.
    const gint64 seconds = micros / G_USEC_PER_SEC - (micros % G_USEC_PER_SEC < 0 ? 1 : 0);
    // For -1500000 microseconds the division gives -1 and the remainder is negative, so seconds
    // becomes -2 and the 500000 microseconds past it are added below, which makes -1.5 seconds
    // again.
    GDateTime* whole = g_date_time_new_from_unix_utc(seconds);
    // GLib gives null for a time outside the years 1 to 9999; modified then stays null, just as
    // when no time was told.
    if (whole != nullptr) {
      made->modified = g_date_time_add(whole, micros - seconds * G_USEC_PER_SEC);
      g_date_time_unref(whole);
    }
  }
  return made;
}

}  // namespace velmora
