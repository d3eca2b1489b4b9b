# Where things go under the install prefix, and installing files that name installed paths.
#
#   <prefix>/lib/velmora/VelmoraHelper.app/...    the helper bundle
#   <prefix>/bin/velmora, velmora-codesign
#   <prefix>/share/dbus-1/services/, share/applications/, lib/systemd/user/
#   <prefix>/lib/libVelmoraOutside.a (and the libraries below it: libVelmoraHelperWork.a,
#     libVelmoraMessages.a, libVelmoraPlatform.a), include/VelmoraOutside/, lib/cmake/VelmoraOutside/,
#   lib/pkgconfig/velmora-outside.pc                   (lib: the platform's library folder)
#
# Signed programs are copied byte for byte: `cmake --install --strip` leaves them alone, as
# anything that changes a signed file's bytes breaks its signature.
include(GNUInstallDirs)

set(VELMORA_INSTALL_BUNDLE_DIR lib/velmora/VelmoraHelper.app)
set(VELMORA_INSTALL_HELPER_PROGRAM ${VELMORA_INSTALL_BUNDLE_DIR}/Contents/MacOS/velmora-helper)
set(VELMORA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelmoraOutside)

# Installs `file`, made in the build folder, into the folder `destination` under the install
# prefix, as the prefix is when installing (`cmake --install --prefix P`; DESTDIR honoured).
# On the way, the build folder's helper bundle becomes the installed one wherever the file
# names it, and the text @VELMORA_PREFIX@ becomes the install prefix.
function(velmora_install_for_prefix file destination)
  get_filename_component(name ${file} NAME)
  install(CODE "
    file(READ [[${file}]] text)
    string(REPLACE [[${VELMORA_HELPER_BUNDLE_DIR}]]
           \"\${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_BUNDLE_DIR}\" text \"\${text}\")
    string(REPLACE \"@VELMORA_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${installed}\")
    file(WRITE \"\${installed}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${installed}\")
  ")
endfunction()
