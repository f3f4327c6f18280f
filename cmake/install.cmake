# Installation layout and the Debian package.
#
# purgix looks for its game database in $PURGIX, else in the directory of its
# real executable. So the program and the sample database are installed
# together in lib/purgix/, and bin/purgix is a relative symbolic link to the
# program there: the kernel resolves the link before the program asks where
# it lives, and a relative link stays right under DESTDIR, in a package root
# unpacked anywhere, or after the whole prefix is moved.

include(GNUInstallDirs)

set(PURGIX_INSTALL_PKGDIR "lib/purgix" CACHE STRING
    "Directory, relative to the prefix, holding the program and its sample database")

# Directories install makes on its own way to a file are created through the
# installer's umask, so a root umask of 077 would leave lib/purgix/ closed to
# every user. Ours are opened up after the files are in (last rule below),
# and the package's are set in its staging tree.
set(purgix_dir_mode
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${purgix_dir_mode})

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

install(FILES ${PROJECT_SOURCE_DIR}/man/purgix.1 ${PROJECT_SOURCE_DIR}/man/purgix-db.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The guide keeps its relative links: README.md at the top, docs/*.md below.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
            FILES_MATCHING PATTERN "*.md")
endif()

# Only the directories that belong to purgix alone; bin/ or share/man/ may be
# the system's, and their modes are not ours to change.
install(CODE "
    foreach(dir \"${PURGIX_INSTALL_PKGDIR}\" \"${CMAKE_INSTALL_DOCDIR}\" \"${CMAKE_INSTALL_DOCDIR}/docs\")
        set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}\")
        if(IS_DIRECTORY \"\${path}\")
            file(CHMOD \"\${path}\" PERMISSIONS ${purgix_dir_mode})
        endif()
    endforeach()")

# ---- Debian package: `make package`, or `cpack -G DEB` in the build tree ----

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME purgix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "PURGIX maintainers")
set(PURGIX_PACKAGE_MAINTAINER "PURGIX maintainers <maintainers@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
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
