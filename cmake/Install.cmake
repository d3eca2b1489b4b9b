# Where things go under the install prefix, and installing files that name installed paths.
#
#   <prefix>/lib/velmora/VelmoraHelper.app/...    the helper bundle
#   <prefix>/bin/velmora, velmora-codesign
#   <prefix>/share/dbus-1/services/, share/applications/, lib/systemd/user/
#   <prefix>/lib/libVelmoraOutside.a (and the libraries below it: libVelmoraHelperWork.a,
#     libVelmoraMessages.a, libVelmoraPlatform.a), include/VelmoraOutside/, lib/cmake/VelmoraOutside/,
#   lib/pkgconfig/velmora-outside.pc                   (lib: the platform's library folder)
#   lib/debug/.build-id/xx/yyyy.debug       the debug information of each installed program,
#                                           found by its build ID (as Debian's -dbgsym packages)
#   share/velmora/signing/anchor.pem        the CA certificates the helper trusts (public)
#   share/velmora/signing/development-team.{pem,key}
#                                           a development build's team identity, with which
#                                           applications sign themselves for its helper
#
# Signed programs are copied byte for byte: `cmake --install --strip` leaves them alone, as
# anything that changes a signed file's bytes breaks its signature.
#
# The development team key is installed on purpose: a development build's identity is made by
# the build for testing, trusted only by that build's helper, and lets every developer on the
# machine sign the programs they build for it. It is not a secret, and nothing signed with it is
# to be shipped. A release build installs its anchor only: its signing key never leaves the
# team's hands.
include(GNUInstallDirs)

set(VELMORA_INSTALL_BUNDLE_DIR lib/velmora/VelmoraHelper.app)
set(VELMORA_INSTALL_HELPER_PROGRAM ${VELMORA_INSTALL_BUNDLE_DIR}/Contents/MacOS/velmora-helper)
set(VELMORA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelmoraOutside)
set(VELMORA_INSTALL_SIGNING_DIR ${CMAKE_INSTALL_DATADIR}/velmora/signing)
# Where debuggers look for debug files by build ID: <prefix>/lib/debug is gdb's
# debug-file-directory for a prefix (/usr/lib/debug on Debian), whatever the library folder.
set(VELMORA_INSTALL_DEBUG_DIR lib/debug)

install(FILES ${VELMORA_ANCHOR_FILE} DESTINATION ${VELMORA_INSTALL_SIGNING_DIR} RENAME anchor.pem)
if(VELMORA_SIGNS_TOOLS)
  install(FILES ${VELMORA_SIGN_CERT} DESTINATION ${VELMORA_INSTALL_SIGNING_DIR}
          RENAME development-team.pem)
  install(FILES ${VELMORA_SIGN_KEY} DESTINATION ${VELMORA_INSTALL_SIGNING_DIR}
          RENAME development-team.key)
endif()

# Installs the program `target` into `destination` byte for byte, and, when the build moved its
# debug information out (cmake/Signing.cmake), that file as
# lib/debug/.build-id/<first two hex digits of the build ID>/<the others>.debug. With
# COMPONENT <name>, the program (not its debug information) belongs to that install component.
function(velmora_install_program target destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} ${component})
  if(NOT VELMORA_SPLITS_DEBUG_INFO)
    return()
  endif()
  if(NOT CMAKE_READELF)
    find_program(CMAKE_READELF readelf REQUIRED)
  endif()
  install(CODE "
    set(debug [[$<TARGET_FILE:${target}>.debug]])
    execute_process(COMMAND [[${CMAKE_READELF}]] -n [[$<TARGET_FILE:${target}>]]
                    OUTPUT_VARIABLE notes RESULT_VARIABLE failed)
    if(failed OR NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
      message(FATAL_ERROR \"\${debug}: no build ID to install it by\")
    endif()
    file(INSTALL DESTINATION
         \"\${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_DEBUG_DIR}/.build-id/\${CMAKE_MATCH_1}\"
         TYPE FILE RENAME \"\${CMAKE_MATCH_2}.debug\" FILES \${debug})
  ")
endfunction()

# Installs `file`, made in the build folder, into the folder `destination` under the install
# prefix, as the prefix is when installing (`cmake --install --prefix P`; DESTDIR honoured).
# On the way, the build folder's helper bundle becomes the installed one wherever the file
# names it, and the text @VELMORA_PREFIX@ becomes the install prefix. Readable by all, whatever
# the umask. With COMPONENT <name>, it belongs to that install component.
function(velmora_install_for_prefix file destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "COMPONENT" "")
  set(component)
  if(arg_COMPONENT)
    set(component COMPONENT ${arg_COMPONENT})
  endif()
  get_filename_component(name ${file} NAME)
  install(CODE "
    file(READ [[${file}]] text)
    string(REPLACE [[${VELMORA_HELPER_BUNDLE_DIR}]]
           \"\${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_BUNDLE_DIR}\" text \"\${text}\")
    string(REPLACE \"@VELMORA_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" text \"\${text}\")
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \${installed}\")
    file(WRITE \"\${installed}\" \"\${text}\")
    file(CHMOD \"\${installed}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${installed}\")
  " ${component})
endfunction()
