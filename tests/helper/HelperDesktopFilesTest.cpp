// The D-Bus service file and desktop entry the build makes for the helper, read the way the bus
// and the desktop read them.
#include <gio/gdesktopappinfo.h>
#include <glib.h>

#include <gtest/gtest.h>

#include "VelmoraOutside/BuildSettings.h"

namespace velmora {

namespace {

// Parses the two generated files with GLib's own readers and compares their entries with the
// build's constants. Each file must be named after this id, as the bus name it serves is the same.
const std::string kHelperName(VelmoraBuild::helperBundleID);

// An absent key gives "(missing)" instead of a null pointer, so the comparison fails with readable
// text.
std::string valueOf(GKeyFile* file, const char* group, const char* key) {
  gchar* value = g_key_file_get_string(file, group, key, nullptr);
  std::string result = value != nullptr ? value : "(missing)";
  g_free(value);
  return result;
}

TEST(HelperDesktopFilesTest, TheServiceFileLetsTheBusStartTheBuiltHelperByItsId) {
  EXPECT_EQ(std::string(VELMORA_DBUS_SERVICE_FILE)
                .substr(std::string(VELMORA_DBUS_SERVICE_FILE).rfind('/') + 1),
            kHelperName + ".service");
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, VELMORA_DBUS_SERVICE_FILE, G_KEY_FILE_NONE, nullptr));
  EXPECT_EQ(valueOf(file, "D-BUS Service", "Name"), kHelperName);
  EXPECT_EQ(valueOf(file, "D-BUS Service", "Exec"), VELMORA_HELPER_PROGRAM);
  g_key_file_free(file);
}

TEST(HelperDesktopFilesTest, TheDesktopEntryIsBusActivatedAndHidden) {
  EXPECT_EQ(std::string(VELMORA_DESKTOP_ENTRY_FILE)
                .substr(std::string(VELMORA_DESKTOP_ENTRY_FILE).rfind('/') + 1),
            kHelperName + ".desktop");
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(VELMORA_DESKTOP_ENTRY_FILE);
  // Stops the test here on null, before the calls below would use it.
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(g_desktop_app_info_get_nodisplay(info));
  EXPECT_TRUE(g_desktop_app_info_get_boolean(info, "DBusActivatable"));
  EXPECT_FALSE(g_desktop_app_info_get_boolean(info, "Terminal"));
  // This is the program alone, without any arguments on the Exec line.
  EXPECT_STREQ(g_app_info_get_executable(G_APP_INFO(info)), VELMORA_HELPER_PROGRAM);
  g_object_unref(info);
}

}  // namespace

}  // namespace velmora
