# Run by cpack once the files are installed into its staging tree, before a
# package is made. cpack makes that tree's directories under the builder's
# umask, so a hardened umask (027) would ship directories others cannot
# enter; a package's directories are 0755 whatever the umask.
file(GLOB staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
if(staged)
  file(CHMOD_RECURSE ${staged} DIRECTORY_PERMISSIONS
       OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
file(CHMOD ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
