# What `cmake --install` puts in place and how CPack makes a Debian package of it: the two
# programs, their manual pages (gzip -9n, as Debian wants them), the documents, the copyright
# and the changelog. scripts/package drives CPack; the tests labelled "package" check the result.
include(GNUInstallDirs)

set(VELQUIN_PACKAGE_MAINTAINER "Velquin Update maintainers <maintainers@velquin-update.invalid>"
    CACHE STRING "Maintainer field of the Debian package: name <address>")

set(velquin_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/velquin-update)
set(velquin_package_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
set(velquin_gz_dir ${PROJECT_BINARY_DIR}/packaging)

# The changelog's newest entry names the version the package carries; a version bumped in
# project() without a changelog entry would ship a package whose changelog lies.
file(STRINGS ${velquin_package_dir}/changelog velquin_changelog_head LIMIT_COUNT 1)
if(NOT velquin_changelog_head MATCHES "^velquin-update \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version "
                      "${PROJECT_VERSION} (project() says so): add an entry for it")
endif()

# gzip -9n: the best compression and no name or time stored, so the same source always gives
# the same bytes. The manual pages get the version filled in first.
set(velquin_gz_files)
function(velquin_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${source} ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(velquin_gz_files ${velquin_gz_files} ${output} PARENT_SCOPE)
endfunction()

foreach(page velquin-update.1 velquin-publish.1)
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${velquin_gz_dir}/${page} @ONLY)
  velquin_gzip(${velquin_gz_dir}/${page} ${velquin_gz_dir}/${page}.gz)
endforeach()
unset(VERSION)
velquin_gzip(${velquin_package_dir}/changelog ${velquin_gz_dir}/changelog.gz)
add_custom_target(velquin_install_files ALL DEPENDS ${velquin_gz_files})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS velquin-update velquin-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (CPack's, or cmake --install --strip) also drops the compiler's notes,
# which plain strip keeps and which nothing at run time reads.
install(CODE "set(velquin_strip \"${CMAKE_STRIP}\")\nset(velquin_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program velquin-update velquin-publish)
      set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${velquin_bindir}/${program}")
      execute_process(COMMAND ${velquin_strip} --remove-section=.comment --remove-section=.note
                              ${path} RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "could not strip ${path}")
      endif()
    endforeach()
  endif()
]])
install(FILES ${velquin_gz_dir}/velquin-update.1.gz ${velquin_gz_dir}/velquin-publish.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The documents keep the layout of the source tree, so the links between them still work.
install(FILES README.md ${velquin_package_dir}/copyright ${velquin_gz_dir}/changelog.gz
        DESTINATION ${velquin_doc_dir})
install(DIRECTORY docs/ DESTINATION ${velquin_doc_dir}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
        PATTERN "man" EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velquin-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velquin Update developers")
set(CPACK_PACKAGE_CONTACT ${VELQUIN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELQUIN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The window's text is Chinese: without a CJK face it shows boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-arphic-uming | fonts-wqy-microhei")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS minisign)
# The synopsis, then the long description; CPack indents it and marks the empty line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[desktop updater for one installed application
velquin-update keeps an installed application up to date from a static web
server: it reads the installed version, fetches the server's manifest, shows
the version on offer with its release notes and, on request, downloads every
file that differs (checked by MD5, and by SHA-256 and an Ed25519 signature
when the installation holds the publisher's key), records the new version and
starts the application again. It also updates without a window, from a
terminal or a script.

velquin-publish writes the server side: it copies a release into the server
directory and writes, signs and checks its manifest.]=])
include(CPack)
