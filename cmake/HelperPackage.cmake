# The helper as a Debian package, made by CPack from the install component `helper`:
#
#   cmake --build <build> --target helper-package
#     -> <build>/packages/<helperBundleID>_<version>_<architecture>.deb
#
# It holds what a user's session needs to start the helper, under the prefix /usr:
#   /usr/lib/velmora/VelmoraHelper.app/...                  the signed helper and its Info.plist
#   /usr/share/dbus-1/services/<helperBundleID>.service     every user's session bus starts it
#   /usr/share/applications/<helperBundleID>.desktop
#   /usr/lib/systemd/user/velmora-helper{,-flatpak}.socket, velmora-helper.service
# and nothing of the application's side (no libraries, headers, command-line tools or signing
# files), no debug information, and no maintainer scripts: the bus finds the service file by
# itself, and no unit is enabled for the users.
#
# The package is named after the helper's bundle ID in lower case (Debian allows no capitals);
# its version is the helper's, and its home page is the download page that offers it
# (VelmoraBuild::downloadPage). The helper goes in byte for byte as the build signed it:
# CPack strips nothing (CPACK_STRIP_FILES is off), and the signature covers every byte.
string(TOLOWER "${VELMORA_HELPER_BUNDLE_ID}" VELMORA_HELPER_PACKAGE_NAME)
if(NOT VELMORA_HELPER_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "'${VELMORA_HELPER_PACKAGE_NAME}' cannot name a Debian package: "
                      "VELMORA_APP_BUNDLE_ID must begin with a letter or digit")
endif()
if(NOT VELMORA_HELPER_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "VELMORA_HELPER_VERSION '${VELMORA_HELPER_VERSION}' is no Debian version: "
                      "a digit, then letters, digits and . + ~")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};helper;/")
# Installed with DESTDIR and the prefix /usr, so that the files that name the helper name it
# where the package puts it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
# Folders open to all (0755) as Debian has them, whatever the umask of whoever makes the
# package: set between the install and the packing.
set(VELMORA_HELPER_PACKAGE_FOLDERS ${CMAKE_BINARY_DIR}/HelperPackageFolders.cmake)
file(WRITE ${VELMORA_HELPER_PACKAGE_FOLDERS} [[
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${VELMORA_HELPER_PACKAGE_FOLDERS})
set(CPACK_PACKAGE_NAME ${VELMORA_HELPER_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${VELMORA_HELPER_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora <helper@${VELMORA_DOWNLOAD_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora helper for the application ${VELMORA_APP_BUNDLE_ID}")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Runs a few tools and reads files of the home folder for the sandboxed application\n"
    "${VELMORA_APP_BUNDLE_ID}, and only for programs signed by its team (${VELMORA_TEAM_ID}).\n"
    "The user's session bus starts it on the application's first request.")
set(CPACK_DEBIAN_PACKAGE_NAME ${VELMORA_HELPER_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${VELMORA_DOWNLOAD_PAGE})
# The libraries the helper links, found by dpkg-shlibdeps (package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

set(VELMORA_HELPER_PACKAGE_CONFIG ${CMAKE_BINARY_DIR}/CPackConfig.cmake)
add_custom_target(helper-package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${VELMORA_HELPER_PACKAGE_CONFIG}
          -B ${CMAKE_BINARY_DIR}/packages
  COMMENT "Making the helper's Debian package in ${CMAKE_BINARY_DIR}/packages"
  VERBATIM)
add_dependencies(helper-package velmora-helper)
