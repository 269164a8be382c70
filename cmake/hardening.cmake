# The hardening Debian gives every package it builds itself: fortified
# string and memory calls, stack protection, stack clash protection,
# control-flow protection, read-only relocations bound at start, and PIE.
# The tool is run as root more often than most build tools, on trees that
# others may write. Each flag goes in only where the compiler or linker takes
# it, and all of them go before the builder's own CXXFLAGS and LDFLAGS
# (dpkg-buildflags' set, say), so that the builder's still win.
include(CheckCCompilerFlag)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(hardening_compile_flags)
set(candidate_flags -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND candidate_flags -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  list(APPEND candidate_flags -mbranch-protection=standard)
endif()
# A flag that a target ignores is only warned of (clang for macOS and
# -fstack-clash-protection), and would break a build with warnings as errors.
set(CMAKE_REQUIRED_FLAGS -Werror)
foreach(flag IN LISTS candidate_flags)
  string(MAKE_C_IDENTIFIER "VOVERODEDAZ_CXX_ACCEPTS${flag}" accepted)
  check_cxx_compiler_flag(${flag} ${accepted})
  if(${accepted})
    list(APPEND hardening_compile_flags ${flag})
  endif()
endforeach()

unset(CMAKE_REQUIRED_FLAGS)

set(hardening_link_flags)
foreach(flag -Wl,-z,relro -Wl,-z,now)
  string(MAKE_C_IDENTIFIER "VOVERODEDAZ_LINKER_ACCEPTS${flag}" accepted)
  check_linker_flag(CXX ${flag} ${accepted})
  if(${accepted})
    list(APPEND hardening_link_flags ${flag})
  endif()
endforeach()

list(JOIN hardening_compile_flags " " hardening_compile_line)
list(JOIN hardening_link_flags " " hardening_link_line)
foreach(language C CXX)
  set(CMAKE_${language}_FLAGS "${hardening_compile_line} ${CMAKE_${language}_FLAGS}")
  # Fortification works only where the compiler optimises, and a builder who
  # sets its level already is not overridden (a second definition warns).
  if(NOT CMAKE_${language}_FLAGS MATCHES "_FORTIFY_SOURCE")
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      set(CMAKE_${language}_FLAGS_${config} "-D_FORTIFY_SOURCE=3 ${CMAKE_${language}_FLAGS_${config}}")
    endforeach()
  endif()
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${hardening_link_line} ${CMAKE_${kind}_LINKER_FLAGS}")
endforeach()
