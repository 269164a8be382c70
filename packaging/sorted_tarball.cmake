# Run by cpack after each package is made. CPack's tarball lists its members
# in the order the file system returns them, which differs between machines;
# GNU tar rewrites it with members sorted, owned by root and dated
# SOURCE_DATE_EPOCH, so that every build of one commit gives the same bytes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  execute_process(
    COMMAND sh -c [[tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$1" \
                      --mode=u+w,go-w,a+rX --format=gnu -C "$2" -cf - "$3" | gzip -9 -n > "$4"]]
            sh "$ENV{SOURCE_DATE_EPOCH}" "${CPACK_TOPLEVEL_DIRECTORY}" "${CPACK_PACKAGE_FILE_NAME}"
            "${package}"
    RESULT_VARIABLE tar_status)
  if(NOT tar_status EQUAL 0)
    message(FATAL_ERROR "could not rewrite ${package} with sorted members (GNU tar is needed)")
  endif()
endforeach()
