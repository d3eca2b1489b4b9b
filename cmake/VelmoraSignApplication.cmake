# Steps that make a linked program lean and signed, run right after it is linked: the debug
# information moved out into a file beside it, then the signature. Velmora's own build signs its
# programs with them (cmake/Signing.cmake), and the installed package offers them to
# applications as velmora_sign_application().
#
# A signature covers every byte of the program file: anything that changes the file after
# signing (strip, objcopy, patchelf, an install step that rewrites the RPATH, `cmake --install
# --strip`) makes it fail verification. So the signature comes last.

# Moves `target`'s debug information into <program>.debug beside it, right after it is linked
# (POST_BUILD): `objcopy --only-keep-debug` (compressed), then `objcopy --strip-debug`, which
# keeps the symbol table, with a .gnu_debuglink naming the .debug file. The program is linked
# with a build ID, by which debuggers also find the file under a debug-file-directory
# (.build-id/xx/yyyy.debug). Call it before anything that signs the program.
function(velmora_add_strip_steps target)
  set(objcopy "${CMAKE_OBJCOPY}")
  if(NOT objcopy)
    find_program(VELMORA_OBJCOPY_PROGRAM objcopy REQUIRED)
    set(objcopy "${VELMORA_OBJCOPY_PROGRAM}")
  endif()
  target_link_options(${target} PRIVATE LINKER:--build-id)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${objcopy}" --only-keep-debug --compress-debug-sections
            "$<TARGET_FILE:${target}>" "$<TARGET_FILE:${target}>.debug"
    COMMAND "${objcopy}" --strip-debug "--add-gnu-debuglink=$<TARGET_FILE:${target}>.debug"
            "$<TARGET_FILE:${target}>"
    COMMENT "Moving the debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()

# Signs `target` right after it is linked (POST_BUILD), with `velmora-codesign sign`:
#   velmora_add_sign_step(<target> CODESIGN <program> CERT <pem> KEY <pem> [CHAIN <pem>])
function(velmora_add_sign_step target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CODESIGN;CERT;KEY;CHAIN" "")
  if(NOT arg_CODESIGN OR NOT arg_CERT OR NOT arg_KEY OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_add_sign_step(${target} CODESIGN program CERT pem KEY pem "
                        "[CHAIN pem]): got ${ARGN}")
  endif()
  set(chain "")
  if(arg_CHAIN)
    set(chain --chain "${arg_CHAIN}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${arg_CODESIGN}" sign --cert "${arg_CERT}" --key "${arg_KEY}" ${chain}
            "$<TARGET_FILE:${target}>"
    COMMENT "Signing ${target}"
    VERBATIM)
endfunction()

# For applications, from the installed package (find_package(VelmoraOutside)):
#
#   velmora_sign_application(<target> [STRIP] [CERT <pem> KEY <pem> [CHAIN <pem>]])
#
# Signs the program `target` right after it is linked, with the installed velmora-codesign.
# STRIP first moves its debug information into <program>.debug beside it (see
# velmora_add_strip_steps), which is what a team ships: the helper hashes the whole program
# on its first connection, and a program without debug sections is a fraction of the size.
# CERT and KEY name the team's signing certificate and its key; without them, a development
# package signs with its installed development identity (VelmoraOutside_DEVELOPMENT_CERT), which
# only a development helper trusts, and a release package asks for them.
#
# Call it after anything else that adds POST_BUILD steps changing the program: they run in the
# order they were added, and the signature must come last. Install the program as it is
# (install(PROGRAMS $<TARGET_FILE:app> ...), or install(TARGETS) of a program with no build
# RPATH to rewrite), and never with `cmake --install --strip`.
function(velmora_sign_application target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "STRIP" "CERT;KEY;CHAIN" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_sign_application(${target}): unknown ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_CERT AND NOT arg_KEY)
    if(NOT VelmoraOutside_DEVELOPMENT_CERT)
      message(FATAL_ERROR "velmora_sign_application(${target}): this VelmoraOutside is a release "
                          "build, which installs no signing identity: give CERT and KEY")
    endif()
    set(arg_CERT "${VelmoraOutside_DEVELOPMENT_CERT}")
    set(arg_KEY "${VelmoraOutside_DEVELOPMENT_KEY}")
  elseif(NOT arg_CERT OR NOT arg_KEY)
    message(FATAL_ERROR "velmora_sign_application(${target}): CERT and KEY go together")
  endif()
  set(chain "")
  if(arg_CHAIN)
    set(chain CHAIN "${arg_CHAIN}")
  endif()
  if(arg_STRIP)
    velmora_add_strip_steps(${target})
  endif()
  velmora_add_sign_step(${target} CODESIGN "${VelmoraOutside_CODESIGN}" CERT "${arg_CERT}"
                        KEY "${arg_KEY}" ${chain})
endfunction()
