# Builds with the pinned Zig's clang (cmake/zig/fetch.sh installs it) for the
# target VOVERODEDAZ_ZIG_TARGET: aarch64-macos, x86_64-macos or
# x86_64-linux-musl. VOVERODEDAZ_ZIG_HOME is where fetch.sh put it.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(zig_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(zig_cache "$ENV{HOME}/.cache")
endif()
# The version is pinned once, in fetch.sh.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/fetch.sh zig_version REGEX "^version=")
string(REPLACE "version=" "" zig_version "${zig_version}")
set(VOVERODEDAZ_ZIG_HOME "${zig_cache}/voverodedaz/zig-${zig_version}" CACHE PATH
    "The Zig that cmake/zig/fetch.sh installed")
# A try_compile reads this file anew and knows only what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VOVERODEDAZ_ZIG_TARGET VOVERODEDAZ_ZIG_HOME)

if(VOVERODEDAZ_ZIG_TARGET MATCHES "^([a-z0-9_]+)-macos$")
  set(CMAKE_SYSTEM_NAME Darwin)
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
  set(CMAKE_OSX_ARCHITECTURES "")
elseif(VOVERODEDAZ_ZIG_TARGET MATCHES "^([a-z0-9_]+)-linux-musl$")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "VOVERODEDAZ_ZIG_TARGET must be aarch64-macos, x86_64-macos or "
                      "x86_64-linux-musl, not '${VOVERODEDAZ_ZIG_TARGET}'")
endif()
set(CMAKE_C_COMPILER ${VOVERODEDAZ_ZIG_HOME}/bin/${VOVERODEDAZ_ZIG_TARGET}-cc)
set(CMAKE_CXX_COMPILER ${VOVERODEDAZ_ZIG_HOME}/bin/${VOVERODEDAZ_ZIG_TARGET}-c++)
if(NOT EXISTS ${CMAKE_CXX_COMPILER})
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} is missing: run cmake/zig/fetch.sh first")
endif()
# Zig's own archiver, for static libraries of the target's format.
set(CMAKE_AR ${VOVERODEDAZ_ZIG_HOME}/bin/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VOVERODEDAZ_ZIG_HOME}/bin/zig-ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
