/* VelmoraFileInfo: the facts of one item of the file system, as the file queries tell them. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/**
 * VelmoraFileInfo:
 *
 * The facts of one item of the file system: its name, kind, size and time of change.
 */
#define VELMORA_TYPE_FILE_INFO (velmora_file_info_get_type())
G_DECLARE_FINAL_TYPE(VelmoraFileInfo, velmora_file_info, VELMORA, FILE_INFO, GObject)

/**
 * velmora_file_info_get_name:
 * @self: the facts
 *
 * Returns: (transfer none): the item's name (through the helper, each ill-formed UTF-8 sequence
 *   of the name on disk is replaced by U+FFFD)
 */
const char* velmora_file_info_get_name(VelmoraFileInfo* self);

/**
 * velmora_file_info_is_directory:
 * @self: the facts
 *
 * Returns: whether the item is a folder
 */
gboolean velmora_file_info_is_directory(VelmoraFileInfo* self);

/**
 * velmora_file_info_is_executable:
 * @self: the facts
 *
 * Returns: whether the item is executable
 */
gboolean velmora_file_info_is_executable(VelmoraFileInfo* self);

/**
 * velmora_file_info_get_size:
 * @self: the facts
 *
 * Returns: the item's size in bytes
 */
gint64 velmora_file_info_get_size(VelmoraFileInfo* self);

/**
 * velmora_file_info_get_modified:
 * @self: the facts
 *
 * Returns: (transfer none) (nullable): when the item last changed, in UTC; %NULL when not told
 */
GDateTime* velmora_file_info_get_modified(VelmoraFileInfo* self);

G_END_DECLS
