# Installing and packaging.
#
#   cmake --install BUILD [--prefix P]   the programs to P/bin, the manual pages
#                                        to P/share/man/man1, the bash and zsh
#                                        completions and the licence
#   cpack -G DEB (in BUILD)              the Debian package kuv_VERSION_ARCH.deb
#
# Three install components: "programs" (programs, bash completion, licence)
# and "unix" (plain manual pages, zsh completion under site-functions) make a
# plain install; "debian" (compressed manual pages, the Debian changelog, zsh
# completion under vendor-completions) is installed only when asked for, and
# the package is made of "programs" and "debian".
include(GNUInstallDirs)

# The release number and date live in one place, the header of the version
# screen.
file(GLOB _kuv_screens_header ${PROJECT_SOURCE_DIR}/src/*/screens.h)
if(_kuv_screens_header)
  file(STRINGS ${_kuv_screens_header} _kuv_release_lines REGEX "KUV_(VERSION|RELEASE_DATE) = ")
endif()
string(REGEX MATCH "KUV_VERSION = \"([^\"]+)\"" _ "${_kuv_release_lines}")
set(KUV_RELEASE "${CMAKE_MATCH_1}")
string(REGEX MATCH "KUV_RELEASE_DATE = \"([^\"]+)\"" _ "${_kuv_release_lines}")
set(KUV_RELEASE_DATE "${CMAKE_MATCH_1}")
if(NOT KUV_RELEASE OR NOT KUV_RELEASE_DATE)
  message(FATAL_ERROR "no KUV_VERSION and KUV_RELEASE_DATE found in src/*/screens.h")
endif()

# vurt belongs to the same release.
if(TARGET vurt)
  target_compile_definitions(vurt PRIVATE VURT_VERSION="${KUV_RELEASE}")
endif()

set(_kuv_pkg ${CMAKE_CURRENT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_kuv_pkg}/man ${_kuv_pkg}/man-gz)

# The copyright file holds the licence as the program itself prints it.
add_custom_command(
  OUTPUT ${_kuv_pkg}/copyright
  COMMAND ${CMAKE_COMMAND} -DKUV=$<TARGET_FILE:kuv> -DOUT=${_kuv_pkg}/copyright -P
          ${PROJECT_SOURCE_DIR}/cmake/copyright.cmake
  DEPENDS kuv ${PROJECT_SOURCE_DIR}/cmake/copyright.cmake
  COMMENT "Writing the copyright file from kuv -L")

# Debian wants the manual pages and the changelog compressed, without a time
# stamp in the gzip header.
find_program(KUV_GZIP gzip REQUIRED)
set(_kuv_gz_outputs)
foreach(page kuv vurt)
  add_custom_command(
    OUTPUT ${_kuv_pkg}/man-gz/${page}.1.gz
    COMMAND ${KUV_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/${page}.1 > ${_kuv_pkg}/man-gz/${page}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page}.1)
  list(APPEND _kuv_gz_outputs ${_kuv_pkg}/man-gz/${page}.1.gz)
endforeach()
execute_process(COMMAND date -u -R -d "${KUV_RELEASE_DATE} 12:00 UTC"
                OUTPUT_VARIABLE KUV_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KUV_MAINTAINER "The kuv authors <kuv@example.org>")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_kuv_pkg}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_kuv_pkg}/changelog.gz
  COMMAND ${KUV_GZIP} -9nc ${_kuv_pkg}/changelog > ${_kuv_pkg}/changelog.gz
  DEPENDS ${_kuv_pkg}/changelog)

# kuvsmall has the page of kuv.
file(CREATE_LINK kuv.1 ${_kuv_pkg}/man/kuvsmall.1 SYMBOLIC)
file(CREATE_LINK kuv.1.gz ${_kuv_pkg}/man-gz/kuvsmall.1.gz SYMBOLIC)
# bash-completion loads the file named after the command.
file(CREATE_LINK kuv ${_kuv_pkg}/kuvsmall.bash SYMBOLIC)
file(CREATE_LINK kuv ${_kuv_pkg}/vurt.bash SYMBOLIC)

# Everything an install needs besides the programs; `make install` and
# `make deb` build this target.
add_custom_target(kuv_package_files ALL DEPENDS ${_kuv_pkg}/copyright ${_kuv_gz_outputs}
                                                ${_kuv_pkg}/changelog.gz)
add_custom_target(kuv_installables)
add_dependencies(kuv_installables kuv kuvsmall vurt kuv_package_files)

set(_kuv_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kuv)
set(_kuv_bash_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)

install(TARGETS kuv kuvsmall vurt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/completions/kuv.bash DESTINATION ${_kuv_bash_dir}
        RENAME kuv COMPONENT programs)
install(FILES ${_kuv_pkg}/kuvsmall.bash DESTINATION ${_kuv_bash_dir} RENAME kuvsmall
        COMPONENT programs)
install(FILES ${_kuv_pkg}/vurt.bash DESTINATION ${_kuv_bash_dir} RENAME vurt COMPONENT programs)
install(FILES ${_kuv_pkg}/copyright DESTINATION ${_kuv_docdir} COMPONENT programs)

install(FILES ${PROJECT_SOURCE_DIR}/docs/kuv.1 ${PROJECT_SOURCE_DIR}/docs/vurt.1
              ${_kuv_pkg}/man/kuvsmall.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT unix)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_kuv
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions COMPONENT unix)

install(FILES ${_kuv_gz_outputs} ${_kuv_pkg}/man-gz/kuvsmall.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${_kuv_pkg}/changelog.gz DESTINATION ${_kuv_docdir} COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_kuv
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions COMPONENT debian
        EXCLUDE_FROM_ALL)

# The Debian package.  Its dependencies come from the binaries (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kuv)
set(CPACK_PACKAGE_VERSION ${KUV_RELEASE})
set(CPACK_PACKAGE_VENDOR "The kuv authors")
set(CPACK_PACKAGE_CONTACT "${KUV_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KUV_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZIP archiver with its own deflate compressor")
# The synopsis comes first on its own; the lines below it are the long
# description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kuv makes and maintains ZIP archives: it adds, updates, freshens and
deletes entries, moves files into an archive, edits entry and archive
comments, repairs damaged archives and tests the finished archive.
kuvsmall is the same program with smaller buffers; vurt tests, lists
and extracts ZIP archives.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programs debian)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/;__pycache__")
include(CPack)
