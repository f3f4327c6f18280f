# What an install placed, and taking it away again.
#
# Included twice by the install script (install.cmake sets
# purgix_record_step to "start", then to "end"): at the start it notes which
# of the directories the install needs are missing, at the end it writes the
# record of that destination into the build tree,
#
#   install-records/<key>/destination.txt    DESTDIR and prefix, as one path
#   install-records/<key>/install_manifest.txt  the files, as CMake lists them
#   install-records/<key>/created_dirs.txt   the directories the install made,
#                                            and the program's own ones
#   install-records/<key>/checksums.txt      each file as placed: SHA-256 of
#                                            its content (of its target, for
#                                            a link) and its path
#
# Run as `cmake -D PURGIX_BUILD=DIR -D PURGIX_PREFIX=PREFIX -P` (make
# uninstall), it removes the files of that record, then the directories the
# install made once they are empty, then the record.
#
# The build tree's own install_manifest.txt names only the latest install,
# and `make package` or the test suite rewrite it with their staging trees;
# a record per destination keeps `make install` and `make uninstall` of one
# prefix together whatever ran in between.

# The destination as one absolute, normalised path: DESTDIR in front of the
# prefix, as CMake places the files.
function(purgix_record_destination out prefix)
    cmake_path(ABSOLUTE_PATH prefix BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    set(dest "$ENV{DESTDIR}${prefix}")
    cmake_path(ABSOLUTE_PATH dest BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    string(REGEX REPLACE "(.)/+$" "\\1" dest "${dest}")
    # CMake's lists are split at ';', so a record could not hold such a path.
    if(dest MATCHES ";")
        message(FATAL_ERROR "install: a ';' in DESTDIR or the prefix is not supported: ${dest}")
    endif()
    set(${out} "${dest}" PARENT_SCOPE)
endfunction()

# Where an install directory (relative to the prefix, or absolute) lands.
function(purgix_record_path out dest dir)
    if(IS_ABSOLUTE "${dir}")
        set(path "$ENV{DESTDIR}${dir}")
    else()
        set(path "${dest}/${dir}")
    endif()
    cmake_path(NORMAL_PATH path)
    string(REGEX REPLACE "(.)/+$" "\\1" path "${path}")
    set(${out} "${path}" PARENT_SCOPE)
endfunction()

function(purgix_record_dir out build dest)
    string(MD5 key "${dest}")
    string(SUBSTRING "${key}" 0 16 key)
    set(${out} "${build}/install-records/${key}" PARENT_SCOPE)
endfunction()

# A list read back from a record file of one path a line.
function(purgix_record_read out file)
    set(items "")
    if(EXISTS "${file}")
        file(STRINGS "${file}" items)
    endif()
    set(${out} "${items}" PARENT_SCOPE)
endfunction()

# What a placed file is, to know it again at uninstall: a link by where it
# points, anything else by its content.
function(purgix_record_sum out path)
    if(IS_SYMLINK "${path}")
        file(READ_SYMLINK "${path}" target)
        string(SHA256 sum "link:${target}")
    elseif(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
        file(SHA256 "${path}" sum)
    else()
        set(sum "")
    endif()
    set(${out} "${sum}" PARENT_SCOPE)
endfunction()

# The checksums of a record, one variable per path (purgix_sum_<md5 of path>).
macro(purgix_record_read_sums file)
    purgix_record_read(purgix_sum_lines "${file}")
    foreach(line IN LISTS purgix_sum_lines)
        if(line MATCHES "^([0-9a-f]+)  (.+)$")
            string(MD5 purgix_sum_key "${CMAKE_MATCH_2}")
            set("purgix_sum_${purgix_sum_key}" "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endmacro()

function(purgix_record_write file items)
    list(JOIN items "\n" text)
    if(items)
        string(APPEND text "\n")
    endif()
    file(WRITE "${file}" "${text}")
endfunction()

if(purgix_record_step STREQUAL "start")
    purgix_record_destination(purgix_record_dest "${CMAKE_INSTALL_PREFIX}")
    set(purgix_record_made "")
    foreach(dir IN LISTS purgix_record_own_dirs)
        purgix_record_path(path "${purgix_record_dest}" "${dir}")
        list(APPEND purgix_record_made "${path}")
    endforeach()
    foreach(dir IN LISTS purgix_record_dirs)
        purgix_record_path(path "${purgix_record_dest}" "${dir}")
        # Every missing directory on the way down is one the install makes.
        while(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
            list(APPEND purgix_record_made "${path}")
            cmake_path(GET path PARENT_PATH parent)
            if(parent STREQUAL path)
                break()
            endif()
            set(path "${parent}")
        endwhile()
    endforeach()
    list(REMOVE_DUPLICATES purgix_record_made)

elseif(purgix_record_step STREQUAL "end")
    # CPack installs into a staging tree of its own that it removes itself.
    if(NOT purgix_record_dest MATCHES "/_CPack_Packages/")
        purgix_record_dir(record "${purgix_record_build}" "${purgix_record_dest}")
        # A second install into the same place adds to the first record: what
        # the first placed and is still there, and the directories it made.
        purgix_record_read(files "${record}/install_manifest.txt")
        purgix_record_read(dirs "${record}/created_dirs.txt")
        purgix_record_read_sums("${record}/checksums.txt")
        set(kept_files "")
        foreach(f IN LISTS files)
            if(EXISTS "${f}" OR IS_SYMLINK "${f}")
                list(APPEND kept_files "${f}")
            endif()
        endforeach()
        set(kept_dirs "")
        foreach(d IN LISTS dirs)
            if(IS_DIRECTORY "${d}")
                list(APPEND kept_dirs "${d}")
            endif()
        endforeach()
        # CMake lists the files without DESTDIR; the record holds where they
        # really are.
        set(placed "")
        foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
            set(f "$ENV{DESTDIR}${f}")
            cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
            list(APPEND placed "${f}")
        endforeach()
        list(APPEND kept_files ${placed})
        list(REMOVE_DUPLICATES kept_files)
        # This install's files as they are now; an earlier one's as it left them.
        set(sums "")
        foreach(f IN LISTS kept_files)
            string(MD5 key "${f}")
            set(sum "${purgix_sum_${key}}")
            list(FIND placed "${f}" at)
            if(at GREATER -1)
                purgix_record_sum(sum "${f}")
            endif()
            if(sum)
                list(APPEND sums "${sum}  ${f}")
            endif()
        endforeach()
        list(APPEND kept_dirs ${purgix_record_made})
        list(REMOVE_DUPLICATES kept_dirs)
        file(MAKE_DIRECTORY "${record}")
        file(WRITE "${record}/destination.txt" "${purgix_record_dest}\n")
        purgix_record_write("${record}/install_manifest.txt" "${kept_files}")
        purgix_record_write("${record}/created_dirs.txt" "${kept_dirs}")
        purgix_record_write("${record}/checksums.txt" "${sums}")
    endif()

elseif(CMAKE_SCRIPT_MODE_FILE)
    if(NOT PURGIX_BUILD OR NOT PURGIX_PREFIX)
        message(FATAL_ERROR "uninstall: PURGIX_BUILD and PURGIX_PREFIX are both needed")
    endif()
    purgix_record_destination(dest "${PURGIX_PREFIX}")
    purgix_record_dir(record "${PURGIX_BUILD}" "${dest}")
    if(NOT EXISTS "${record}/install_manifest.txt")
        message(FATAL_ERROR
            "make uninstall: nothing installed in ${dest} is recorded in ${PURGIX_BUILD}; "
            "give the PREFIX (and DESTDIR) of the install")
    endif()
    purgix_record_read(files "${record}/install_manifest.txt")
    purgix_record_read(dirs "${record}/created_dirs.txt")
    purgix_record_read_sums("${record}/checksums.txt")

    set(left "")
    set(changed "")
    foreach(f IN LISTS files)
        cmake_path(NORMAL_PATH f)
        # Nothing outside the destination, whatever the record says.
        string(FIND "${f}" "${dest}/" at)
        if(NOT at EQUAL 0)
            message(WARNING "uninstall: ${f} lies outside ${dest}; left alone")
            continue()
        endif()
        if(IS_SYMLINK "${f}" OR (EXISTS "${f}" AND NOT IS_DIRECTORY "${f}"))
            # A file put there since is the user's, not the install's. A
            # record written before checksums were kept names no sum.
            string(MD5 key "${f}")
            if(DEFINED "purgix_sum_${key}")
                purgix_record_sum(sum "${f}")
                if(NOT sum STREQUAL purgix_sum_${key})
                    list(APPEND changed "${f}")
                    continue()
                endif()
            endif()
            message(STATUS "Removing: ${f}")
            file(REMOVE "${f}")
            if(IS_SYMLINK "${f}" OR EXISTS "${f}")
                list(APPEND left "${f}")
            endif()
        endif()
    endforeach()

    # Deepest first, so a parent is empty by the time it comes.
    list(SORT dirs ORDER DESCENDING)
    set(left_dirs "")
    foreach(d IN LISTS dirs)
        cmake_path(NORMAL_PATH d)
        string(REGEX REPLACE "(.)/+$" "\\1" d "${d}")
        # The destination, what lies in it, and the parents an install had
        # to make on the way to it; no other directory, whatever the record says.
        string(FIND "${d}/" "${dest}/" inside)
        string(FIND "${dest}/" "${d}/" parent)
        if(NOT inside EQUAL 0 AND NOT parent EQUAL 0)
            message(WARNING "uninstall: ${d}/ lies outside ${dest}; left alone")
            continue()
        endif()
        if(IS_DIRECTORY "${d}" AND NOT IS_SYMLINK "${d}")
            file(GLOB entries LIST_DIRECTORIES true "${d}/*")
            if(entries)
                message(STATUS "Not empty, kept: ${d}")
                list(APPEND left_dirs "${d}")
            else()
                message(STATUS "Removing: ${d}/")
                file(REMOVE_RECURSE "${d}")
            endif()
        endif()
    endforeach()

    if(changed)
        list(JOIN changed "\n  " text)
        message(WARNING "uninstall: changed since the install, so kept:\n  ${text}")
    endif()
    if(left)
        # The record keeps what could not go, for a second try.
        purgix_record_write("${record}/install_manifest.txt" "${left}")
        purgix_record_write("${record}/created_dirs.txt" "${left_dirs}")
        list(JOIN left "\n  " text)
        message(FATAL_ERROR "uninstall: could not remove\n  ${text}")
    endif()
    file(REMOVE_RECURSE "${record}")
endif()
