# Installation, the release tarball and the Debian package, all reproducible:
# two builds of one release give the same bytes, wherever and whenever built.

# Every timestamp in the artifacts is this one: SOURCE_DATE_EPOCH when the
# builder sets it, otherwise the date of the changelog's top entry. The
# version lives in project() alone; the changelog must agree with it.
include(${CMAKE_CURRENT_LIST_DIR}/changelog_date.cmake)
read_changelog_top(${PROJECT_SOURCE_DIR}/packaging/changelog changelog_version changelog_epoch)
if(NOT changelog_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's top entry is for ${changelog_version}, but "
                      "project() says ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source_date_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(source_date_epoch ${changelog_epoch})
  set(ENV{SOURCE_DATE_EPOCH} "${source_date_epoch}")
endif()

# A static build is its own package, the way Debian ships busybox-static:
# one name for each set of contents, so apt and the user can tell them apart.
if(VOVERODEDAZ_STATIC)
  set(package_name voverodedaz-static)
else()
  set(package_name voverodedaz)
endif()
set(CMAKE_INSTALL_DOCDIR share/doc/${package_name} CACHE PATH "Documentation directory")
include(GNUInstallDirs)

if(VOVERODEDAZ_STATIC)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  # Asked quietly: "Failed" would read like an error, and is no more than a
  # toolchain without static PIE, said below in its own words.
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int main() { return 0; }" VOVERODEDAZ_HAVE_STATIC_PIE)
  unset(CMAKE_REQUIRED_QUIET)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  # A position-independent binary keeps address-space randomisation; armhf's
  # C library has no start file for it.
  if(VOVERODEDAZ_HAVE_STATIC_PIE)
    target_link_options(voverodedaz PRIVATE -static-pie)
    message(STATUS "The static binary is position-independent (-static-pie)")
  else()
    target_link_options(voverodedaz PRIVATE -static)
    message(STATUS "This toolchain links no static PIE: the static binary is hardened "
                   "but not position-independent")
  endif()
endif()

# gzip -n leaves out the name and time that would make every build differ.
function(gzip_for_install source target)
  add_custom_command(OUTPUT ${target}
    COMMAND gzip -9 -n -c ${source} > ${target}
    DEPENDS ${source})
endfunction()

# The version lives only in project(); the manual page takes it from there.
configure_file(docs/voverodedaz.1.in ${PROJECT_BINARY_DIR}/voverodedaz.1 @ONLY)
gzip_for_install(${PROJECT_BINARY_DIR}/voverodedaz.1 ${PROJECT_BINARY_DIR}/voverodedaz.1.gz)
gzip_for_install(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_target(compressed_docs ALL
  DEPENDS ${PROJECT_BINARY_DIR}/voverodedaz.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)

install(TARGETS voverodedaz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/voverodedaz.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES README.md packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
# The README's links to the pages of records and messages hold where it is
# installed too.
set(linked_pages docs/records.md docs/messages.md)
install(FILES ${linked_pages} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT doc)
# The dynamic binary's checked calls show lintian its fortification, and it
# needs no override; an unused one is a finding of its own.
set(lintian_overrides "")
if(VOVERODEDAZ_STATIC)
  # Static on purpose: the package's binary runs on any release of its
  # architecture, and cross builds have no target libraries to depend on.
  # A static position-independent binary looks to lintian like a library.
  if(VOVERODEDAZ_HAVE_STATIC_PIE)
    string(APPEND lintian_overrides
           "${package_name}: shared-library-lacks-prerequisites [usr/bin/voverodedaz]\n")
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # lintian raises neither tag below for a static armhf binary, and an
    # override it does not use is a tag of its own.
  else()
    string(APPEND lintian_overrides
           "${package_name}: statically-linked-binary [usr/bin/voverodedaz]\n"
           "${package_name}: hardening-no-pie [usr/bin/voverodedaz]\n")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/lintian-overrides ${lintian_overrides})
  # Only the Debian packages hold them.
  install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides RENAME ${package_name}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT lintian
          EXCLUDE_FROM_ALL)
endif()
# Only the release tarball holds these at its top.
install(FILES README.md LICENSE DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
install(FILES ${linked_pages} DESTINATION docs COMPONENT tarball EXCLUDE_FROM_ALL)

# Release names of the architectures.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(release_arch aarch64)
  set(debian_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(release_arch armv7)
  set(debian_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(release_arch x86_64)
  set(debian_arch amd64)
else()
  set(release_arch ${CMAKE_SYSTEM_PROCESSOR})
  set(debian_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the voverodedaz developers")
set(CPACK_PACKAGE_CONTACT "voverodedaz developers <developers@voverodedaz.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "record a staged RISC OS application as installed in its package database")
set(CPACK_PACKAGE_DESCRIPTION
  "Run from the staging root of the RISC OS package Hoddrix on a build host,\n\
voverodedaz writes the package database records inside the application's\n\
own tree: copies of the control record and the copyright text, the sorted\n\
manifest of every installed file as RISC OS names, the Available list and\n\
the Status line. Records are replaced whole and overlapping runs take\n\
turns. A run that is stopped removes its temporary file; one that cannot\n\
clean up (SIGKILL, a power cut) may leave one, which the next run removes.\n\
Every failure has its own exit status.")
set(CPACK_PACKAGE_FILE_NAME voverodedaz-${PROJECT_VERSION}-linux-${release_arch})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(VOVERODEDAZ_STATIC)
  set(CPACK_DEBIAN_PACKAGE_PROVIDES voverodedaz)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS voverodedaz)
  set(CPACK_DEBIAN_PACKAGE_REPLACES voverodedaz)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
configure_file(packaging/cpack_options.cmake.in ${PROJECT_BINARY_DIR}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/directory_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/sorted_tarball.cmake
    ${PROJECT_SOURCE_DIR}/packaging/deb_member_modes.cmake)
include(CPack)
