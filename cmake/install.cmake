# Installation layout and the Debian package.
#
# purgix looks for its game database in $PURGIX, else in the directory of its
# real executable. So the program and the sample database are installed
# together in lib/purgix/, and bin/purgix is a relative symbolic link to the
# program there: the kernel resolves the link before the program asks where
# it lives, and a relative link stays right under DESTDIR, in a package root
# unpacked anywhere, or after the whole prefix is moved.

include(GNUInstallDirs)

# Named in the package's control file and in its Debian changelog.
set(PURGIX_PACKAGE_MAINTAINER "PURGIX maintainers <maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(PURGIX_INSTALL_PKGDIR "lib/purgix" CACHE STRING
    "Directory, relative to the prefix, holding the program and its sample database")

# Directories install makes on its own way to a file are created through the
# installer's umask, so a root umask of 077 would leave lib/purgix/ closed to
# every user. Ours are opened up after the files are in (last rule below),
# and the package's are set in its staging tree.
set(purgix_dir_mode
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${purgix_dir_mode})

# Every install records what it placed and which directories it made, for
# `make uninstall` (cmake/install-record.cmake). This rule comes first, to
# see the directories before anything is put in them; its twin is the last.
set(purgix_record_script ${PROJECT_SOURCE_DIR}/cmake/install-record.cmake)
set(purgix_install_dirs ${CMAKE_INSTALL_BINDIR} ${PURGIX_INSTALL_PKGDIR}
    ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR} ${CMAKE_INSTALL_DOCDIR}/docs
    ${CMAKE_INSTALL_DOCDIR}/fleet)
# The program's own directories count as made by any install into them, so
# uninstall takes them away once empty even after a reinstall over a lost
# record.
set(purgix_own_dirs ${PURGIX_INSTALL_PKGDIR} ${CMAKE_INSTALL_DOCDIR} ${CMAKE_INSTALL_DOCDIR}/docs
    ${CMAKE_INSTALL_DOCDIR}/fleet)
install(CODE "
    set(purgix_record_build \"${CMAKE_BINARY_DIR}\")
    set(purgix_record_dirs \"${purgix_install_dirs}\")
    set(purgix_record_own_dirs \"${purgix_own_dirs}\")
    set(purgix_record_step start)")
install(SCRIPT ${purgix_record_script})

install(TARGETS purgix RUNTIME DESTINATION ${PURGIX_INSTALL_PKGDIR})
# The tool needs no database beside it, so it goes straight to bin/.
install(TARGETS purgix-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The link is made once in the build tree and installed as a link (install
# copies symbolic links as they are), so it is listed in install_manifest.txt
# like every other installed file.
file(RELATIVE_PATH purgix_link_target "/${CMAKE_INSTALL_BINDIR}"
     "/${PURGIX_INSTALL_PKGDIR}/purgix")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
file(CREATE_LINK ${purgix_link_target} ${CMAKE_BINARY_DIR}/install-links/purgix SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/install-links/purgix DESTINATION ${CMAKE_INSTALL_BINDIR})

# The sample database, as the sample_database target writes it beside the
# program in the build tree. A small database uses only some of the thirty
# files overlays, so each file is installed when it exists.
set(purgix_database_files purgix.cfg main.ovl verify.ovl)
foreach(n RANGE 29)
    list(APPEND purgix_database_files files${n}.ovl)
endforeach()
list(TRANSFORM purgix_database_files PREPEND ${CMAKE_BINARY_DIR}/)
install(FILES ${purgix_database_files} DESTINATION ${PURGIX_INSTALL_PKGDIR} OPTIONAL)

# The manual pages are installed compressed, as Debian policy asks of a
# package, and the same for `make install`, so there is one layout: man reads
# them either way. -n keeps name and time out of the header, so the same page
# gives the same bytes.
find_program(PURGIX_GZIP gzip)
if(NOT PURGIX_GZIP)
    message(FATAL_ERROR "The manual pages are compressed with gzip: apt-get install gzip")
endif()
mark_as_advanced(PURGIX_GZIP)
set(purgix_man_pages "")
foreach(page purgix purgix-db)
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(
        OUTPUT ${gz}
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page}.1
                ${CMAKE_BINARY_DIR}/man/${page}.1
        COMMAND ${PURGIX_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${page}.1
        DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
        COMMENT "Compressing the manual page ${page}.1"
        VERBATIM)
    list(APPEND purgix_man_pages ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${purgix_man_pages})
install(FILES ${purgix_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The licence, as share/doc/purgix/copyright in Debian's machine-readable
# form, made from LICENSE so the two never differ.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE purgix_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT purgix_license MATCHES "Copyright \\(c\\) ([^\n]+)")
    message(FATAL_ERROR "LICENSE has no Copyright line")
endif()
set(purgix_copyright_holder "${CMAKE_MATCH_1}")
string(FIND "${purgix_license}" "Permission is hereby granted" purgix_at)
if(purgix_at LESS 0)
    message(FATAL_ERROR "LICENSE is not the Expat (MIT) licence text")
endif()
string(SUBSTRING "${purgix_license}" ${purgix_at} -1 purgix_license)
string(STRIP "${purgix_license}" purgix_license)
# A licence text in the copyright file is indented by one blank, and an empty
# line in it is written as " .".
string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" purgix_license "${purgix_license}")
string(REPLACE "\n" "\n " purgix_license "${purgix_license}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: purgix

Files: *
Copyright: ${purgix_copyright_holder}
License: Expat
 ${purgix_license}
")
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The guide keeps its relative links: README.md at the top, docs/*.md below.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
            FILES_MATCHING PATTERN "*.md")
endif()
# A Debian package's own changelog, which every package carries, signed by
# the package's maintainer and compressed as policy asks; CHANGELOG.md beside it
# holds what changed.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-changelog.in ${CMAKE_BINARY_DIR}/debian/changelog
               @ONLY)
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
    COMMAND ${PURGIX_GZIP} -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
    COMMENT "Compressing the Debian changelog"
    VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The fleet playbook and its merge script, where docs/fleet.md's links find
# them. Examples to copy, so none of them is executable in place.
install(FILES ${PROJECT_SOURCE_DIR}/fleet/purgix.yml ${PROJECT_SOURCE_DIR}/fleet/merge.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/fleet)


# Only the directories that belong to purgix alone; bin/ or share/man/ may be
# the system's, and their modes are not ours to change. Nor is the mode of
# a directory a link there leads to.
install(CODE "
    foreach(dir \"${PURGIX_INSTALL_PKGDIR}\" \"${CMAKE_INSTALL_DOCDIR}\" \"${CMAKE_INSTALL_DOCDIR}/docs\"
                \"${CMAKE_INSTALL_DOCDIR}/fleet\")
        set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
        if(IS_DIRECTORY \"\${path}\" AND NOT IS_SYMLINK \"\${path}\")
            file(CHMOD \"\${path}\" PERMISSIONS ${purgix_dir_mode})
        endif()
    endforeach()")

# The record of this install, now that every file is in.
install(CODE "set(purgix_record_step end)")
install(SCRIPT ${purgix_record_script})

# ---- Debian package: `make package`, or `cpack -G DEB` in the build tree ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME purgix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PURGIX maintainers")
set(CPACK_PACKAGE_CONTACT "${PURGIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "find installed games in a directory tree, log them and remove their files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "purgix searches a directory tree for installed games. It recognises each game
by sampling six bytes at two fixed places of its main executable and looking
them up in a scrambled game database, reports every game it finds, writes them
to a log file and, when asked, deletes the game's files. It runs on a
full-screen 80x25 colour text screen with a menu, or in batch mode from the
command line.

purgix-db builds, reads back and checks game databases, learns a game's stamps
from its executable, and plants stand-in trees for tests and demonstrations.
A small sample database is included.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# Every directory of the package is 755, whatever the builder's umask made of
# the staging tree.
file(WRITE ${CMAKE_BINARY_DIR}/purgix-package-dirs.cmake [[
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
        file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()
]])
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/purgix-package-dirs.cmake)

# dpkg-shlibdeps (dpkg-dev) and file work out the exact library versions the
# binaries were linked against. Without them the package still names what it
# needs, unversioned.
find_program(PURGIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(PURGIX_FILE_COMMAND file)
mark_as_advanced(PURGIX_DPKG_SHLIBDEPS PURGIX_FILE_COMMAND)
if(PURGIX_DPKG_SHLIBDEPS AND PURGIX_FILE_COMMAND)
    # The program links libncursesw itself, so libncursesw6 is among them.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libncursesw6, libtinfo6")
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/demo/")

include(CPack)
