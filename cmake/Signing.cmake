# Code signing: the trust anchors built into the library, the identity that signs the
# project's programs, and velmora_sign_target() / velmora_sign_tool(), which strip a program of
# its debug information and sign it right after it is linked.
#
# Release builds name both through build settings:
#   -DVELMORA_TRUST_ANCHOR=anchors.pem     one or more CA certificates (PEM), embedded at build time
#   -DVELMORA_SIGNING_CERT=team.pem        the signing certificate (subject OU = VELMORA_TEAM_ID)
#   -DVELMORA_SIGNING_KEY=team.key         its private key (PEM, not encrypted)
#   -DVELMORA_SIGNING_CHAIN=chain.pem      optional: intermediate certificates
# Without VELMORA_TRUST_ANCHOR the build is a development build: the first configure makes a
# development CA and a team certificate under <build>/signing (keys mode 0600, never outside the
# build folder), embeds that CA as the anchor and signs with that certificate.
#
# The helper serves every process whose program the team signed, so the team signs only
# programs meant to be trusted peers. A program that sends whatever it is told (the `velmora`
# command line, the test programs, the benchmarks) would let any process through: a release
# build signs none of them, and builds neither the tests nor the benchmarks. A development
# build signs them (VELMORA_SIGNS_TOOLS, shown by BuildSettings as signsToolsWithTeamIdentity).
set(VELMORA_TRUST_ANCHOR "" CACHE FILEPATH "CA certificates (PEM) the helper trusts; empty: a development CA")
set(VELMORA_SIGNING_CERT "" CACHE FILEPATH "Certificate (PEM) that signs the programs (release builds)")
set(VELMORA_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) of VELMORA_SIGNING_CERT (release builds)")
set(VELMORA_SIGNING_CHAIN "" CACHE FILEPATH "Intermediate certificates (PEM) put into signatures")

function(velmora_openssl)
  execute_process(COMMAND ${VELMORA_OPENSSL_PROGRAM} ${ARGN}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed:\n${errors}")
  endif()
endfunction()

# Makes <build>/signing/development-ca.{pem,key} once, and the team certificate for
# VELMORA_TEAM_ID issued by it.
function(velmora_make_development_identity)
  find_program(VELMORA_OPENSSL_PROGRAM openssl REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/signing)
  file(MAKE_DIRECTORY ${dir})
  file(CHMOD ${dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(ca ${dir}/development-ca)
  set(team ${dir}/team-${VELMORA_TEAM_ID})
  if(NOT EXISTS ${ca}.pem OR NOT EXISTS ${ca}.key)
    message(STATUS "Making a development CA in ${dir}")
    file(GLOB old ${dir}/team-*)
    if(old)
      file(REMOVE ${old})
    endif()
    velmora_openssl(req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256
      -keyout ${ca}.key -out ${ca}.pem -days 3650
      -subj "/O=Velmora Development/CN=Velmora Development CA"
      -addext "basicConstraints=critical,CA:TRUE"
      -addext "keyUsage=critical,keyCertSign,cRLSign")
    file(CHMOD ${ca}.key PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(NOT EXISTS ${team}.pem OR NOT EXISTS ${team}.key)
    message(STATUS "Making a development team certificate for ${VELMORA_TEAM_ID} in ${dir}")
    file(WRITE ${team}.ext "basicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,codeSigning\n")
    velmora_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
      -keyout ${team}.key -out ${team}.csr
      -subj "/O=Velmora Development/OU=${VELMORA_TEAM_ID}/CN=Velmora Development: ${VELMORA_TEAM_ID}")
    file(CHMOD ${team}.key PERMISSIONS OWNER_READ OWNER_WRITE)
    velmora_openssl(x509 -req -in ${team}.csr -CA ${ca}.pem -CAkey ${ca}.key
      -CAserial ${dir}/development-ca.srl -CAcreateserial -days 3650 -sha256
      -extfile ${team}.ext -out ${team}.pem)
    file(REMOVE ${team}.csr ${team}.ext)
  endif()
  set(VELMORA_ANCHOR_FILE ${ca}.pem PARENT_SCOPE)
  set(VELMORA_SIGN_CERT ${team}.pem PARENT_SCOPE)
  set(VELMORA_SIGN_KEY ${team}.key PARENT_SCOPE)
  set(VELMORA_SIGN_CHAIN "" PARENT_SCOPE)
  set(VELMORA_DEVELOPMENT_CA_CERT ${ca}.pem PARENT_SCOPE)
  set(VELMORA_DEVELOPMENT_CA_KEY ${ca}.key PARENT_SCOPE)
endfunction()

if(VELMORA_TRUST_ANCHOR)
  if(NOT VELMORA_SIGNING_CERT OR NOT VELMORA_SIGNING_KEY)
    message(FATAL_ERROR "VELMORA_TRUST_ANCHOR needs VELMORA_SIGNING_CERT and VELMORA_SIGNING_KEY")
  endif()
  set(VELMORA_ANCHOR_FILE ${VELMORA_TRUST_ANCHOR})
  set(VELMORA_SIGN_CERT ${VELMORA_SIGNING_CERT})
  set(VELMORA_SIGN_KEY ${VELMORA_SIGNING_KEY})
  set(VELMORA_SIGN_CHAIN ${VELMORA_SIGNING_CHAIN})
  set(VELMORA_DEVELOPMENT_CA_CERT "")
  set(VELMORA_DEVELOPMENT_CA_KEY "")
  set(VELMORA_SIGNS_TOOLS OFF)
else()
  velmora_make_development_identity()
  set(VELMORA_SIGNS_TOOLS ON)
endif()
if(VELMORA_SIGNS_TOOLS)
  set(VELMORA_SIGNS_TOOLS_TEXT true)
else()
  set(VELMORA_SIGNS_TOOLS_TEXT false)
endif()

# The anchors go into the library as text; a change of the file reconfigures.
file(READ ${VELMORA_ANCHOR_FILE} VELMORA_TRUST_ANCHOR_PEM)
if(NOT VELMORA_TRUST_ANCHOR_PEM MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${VELMORA_ANCHOR_FILE} holds no PEM certificate")
endif()
if(VELMORA_TRUST_ANCHOR_PEM MATCHES "\\)velmora-pem\"")
  message(FATAL_ERROR "${VELMORA_ANCHOR_FILE} cannot be embedded")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${VELMORA_ANCHOR_FILE})
configure_file(${CMAKE_CURRENT_LIST_DIR}/TrustAnchorsPem.h.in
               ${CMAKE_BINARY_DIR}/VelmoraOutside/generated/VelmoraOutside/TrustAnchorsPem.h @ONLY)

# The steps that strip and sign a program (shared with the installed package).
include(${CMAKE_CURRENT_LIST_DIR}/VelmoraSignApplication.cmake)

# The programs the build signs, and those it installs, carry no debug information: it goes into
# <program>.debug beside each (installed under lib/debug/.build-id/, cmake/Install.cmake), so
# that the helper hashes about a MB of a peer's program instead of tens of MB of DWARF. A
# sanitizer build keeps it in the programs, where its run-time looks for it.
option(VELMORA_SPLIT_DEBUG_INFO "Move the programs' debug information into files beside them" ON)
if(VELMORA_SPLIT_DEBUG_INFO AND NOT (VELMORA_SANITIZE OR VELMORA_THREAD_SANITIZER OR VELMORA_FUZZ))
  set(VELMORA_SPLITS_DEBUG_INFO ON)
else()
  set(VELMORA_SPLITS_DEBUG_INFO OFF)
endif()

# Moves `target`'s debug information into <program>.debug beside it, right after it is linked,
# in a build that does so.
function(velmora_strip_program target)
  if(VELMORA_SPLITS_DEBUG_INFO)
    velmora_add_strip_steps(${target})
  endif()
endfunction()

# Strips `target`, a program of the product (velmora_strip_program), and signs it with the
# build's signing identity right after it is linked. Call it before anything else that adds
# POST_BUILD steps running the program (gtest_discover_tests), as those steps run in the order
# they were added.
function(velmora_sign_target target)
  set(chain)
  if(VELMORA_SIGN_CHAIN)
    set(chain CHAIN ${VELMORA_SIGN_CHAIN})
  endif()
  if(NOT target STREQUAL "velmora-codesign")
    add_dependencies(${target} velmora-codesign)
  endif()
  velmora_strip_program(${target})
  velmora_add_sign_step(${target} CODESIGN $<TARGET_FILE:velmora-codesign>
                        CERT ${VELMORA_SIGN_CERT} KEY ${VELMORA_SIGN_KEY} ${chain})
endfunction()

# Strips `target`, a tool, test program or benchmark, and signs it as velmora_sign_target does,
# but only in a build that signs its tools (a development build); a release build leaves it
# unsigned.
function(velmora_sign_tool target)
  if(VELMORA_SIGNS_TOOLS)
    velmora_sign_target(${target})
  else()
    velmora_strip_program(${target})
  endif()
endfunction()
