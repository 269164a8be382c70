# Run by cpack after each package is made. cpack writes a .deb's three ar
# members with the modes its umask gave their files; dpkg-deb writes 0644.
# Each member header's mode field (8 bytes at offset 40 of its 60) is set to
# that, so the package's bytes do not depend on the umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(
    COMMAND sh -c [[deb=$1
      total=$(wc -c <"$deb") at=8
      while [ "$at" -lt "$total" ]; do
        size=$(dd if="$deb" bs=1 skip=$((at + 48)) count=10 2>/dev/null | tr -d ' ')
        printf '100644  ' | dd of="$deb" bs=1 seek=$((at + 40)) conv=notrunc 2>/dev/null
        at=$((at + 60 + size + size % 2))
      done]] sh "${package}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the member modes of ${package}")
  endif()
endforeach()
