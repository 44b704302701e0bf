# Cross build for macOS (Apple silicon or Intel) with Zig's clang. scripts/cross prepares
# everything this file names and passes it in:
#   ZELKA_CROSS_PROCESSOR the target's processor: aarch64 (Apple silicon) or x86_64 (Intel)
#   ZELKA_CROSS_TOOLS   folder with the compiler wrappers cc, c++, ar and ranlib, which call
#                       `zig cc` / `zig c++` for the target (and its minimum macOS version)
#   ZELKA_MACOS_MINIMUM the minimum macOS version the wrappers build for
#   ZELKA_CROSS_PREFIX  list of folders holding the static libraries built for the target
#                       (OpenSSL, libcurl, zlib, GoogleTest) and the header-only cpp-httplib
set(CMAKE_SYSTEM_NAME Darwin)

# try_compile projects see these too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELKA_CROSS_TOOLS ZELKA_CROSS_PREFIX ZELKA_MACOS_MINIMUM
     ZELKA_CROSS_PROCESSOR)
if(NOT ZELKA_CROSS_TOOLS)
  message(FATAL_ERROR "ZELKA_CROSS_TOOLS is not set; build with scripts/cross")
endif()
if(NOT ZELKA_CROSS_PROCESSOR MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "ZELKA_CROSS_PROCESSOR is '${ZELKA_CROSS_PROCESSOR}', not aarch64 or x86_64; "
                      "build with scripts/cross")
endif()
# The platform the build reports (darwin-arm64 or darwin-amd64) follows from the processor.
set(CMAKE_SYSTEM_PROCESSOR ${ZELKA_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${ZELKA_CROSS_TOOLS}/cc)
set(CMAKE_CXX_COMPILER ${ZELKA_CROSS_TOOLS}/c++)
set(CMAKE_AR ${ZELKA_CROSS_TOOLS}/ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${ZELKA_CROSS_TOOLS}/ranlib CACHE FILEPATH "archive indexer")
# The minimum macOS version is part of the compiler's target triple already; the build reads it
# here. Zig brings the system headers and libraries: there is no SDK.
set(CMAKE_OSX_DEPLOYMENT_TARGET "${ZELKA_MACOS_MINIMUM}" CACHE STRING "minimum macOS version" FORCE)
set(CMAKE_OSX_SYSROOT "" CACHE STRING "" FORCE)

# Libraries and headers come from the target's folders only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ZELKA_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_FRAMEWORK NEVER)
# pkg-config must not report the build machine's libraries.
set(_zelka_pc "")
foreach(prefix IN LISTS ZELKA_CROSS_PREFIX)
  list(APPEND _zelka_pc ${prefix}/lib/pkgconfig)
endforeach()
string(REPLACE ";" ":" _zelka_pc "${_zelka_pc}")
set(ENV{PKG_CONFIG_LIBDIR} "${_zelka_pc}")
set(ENV{PKG_CONFIG_PATH} "")

# The toolchain has no macOS frameworks. Text stubs naming the system's CoreFoundation and
# SystemConfiguration let the linker record them; every Mac has the real ones.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${CMAKE_CURRENT_LIST_DIR}/macos-stubs/Frameworks")
# Zig's linker signs arm64 programs itself; x86_64 ones are signed afterwards (scripts/macho sign),
# which needs room after the load commands for one more.
if(ZELKA_CROSS_PROCESSOR STREQUAL "x86_64")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-headerpad,0x100")
endif()
