# Debian's hardening flags for a release build: what dpkg-buildflags gives with
# hardening=+all (fortify, stack protector, format security, RELRO and BIND_NOW), the
# protections that Debian 12 leaves out of it asked for by name (stack clash, control
# flow), PIE, and build paths mapped so that two builds give the same bytes.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  return()
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE HARDENING_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# The banner's year is the build date's (__DATE__), which GCC takes from SOURCE_DATE_EPOCH
# when the build sets it (scripts/build-deb.sh does): its reproducibility warning goes.
string(REPLACE "-Wdate-time" "" HARDENING_CPPFLAGS "${HARDENING_CPPFLAGS}")
# The build directory's map comes last, so that it wins for the paths below it.
set(HARDENING_EXTRA "-fstack-clash-protection -fcf-protection -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
string(APPEND CMAKE_C_FLAGS " ${HARDENING_CPPFLAGS} ${HARDENING_CFLAGS} ${HARDENING_EXTRA}")
string(APPEND CMAKE_CXX_FLAGS " ${HARDENING_CPPFLAGS} ${HARDENING_CXXFLAGS} ${HARDENING_EXTRA}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${HARDENING_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${HARDENING_LDFLAGS}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
