# krew's plugin manifest (plugins/kestrel.yaml in the package directory), one platform
# entry for each release archive with that archive's SHA-256. Run two ways:
#   - as CPack's post-build script, after each generator: the archive generator's run
#     writes the manifest of the one archive it has just made;
#   - by scripts/package.sh, once every platform's archive is in one directory:
#       cmake -DKESTREL_CPACK_CONFIGS="tree/CPackConfig.cmake;..." -DKESTREL_PACKAGE_DIR=dir -P write_manifest.cmake
#     one entry for each build tree's archive in that directory, in the order given.

# An entry is "OS;ARCH;ARCHIVE", the archive an absolute path.
set(entries "")
if(DEFINED KESTREL_CPACK_CONFIGS)
  foreach(config IN LISTS KESTREL_CPACK_CONFIGS)
    include("${config}")  # that tree's CPACK_* settings
    if(DEFINED version AND NOT version STREQUAL CPACK_PACKAGE_VERSION)
      message(FATAL_ERROR "${config} is of version ${CPACK_PACKAGE_VERSION}, the first one of ${version}")
    endif()
    set(version "${CPACK_PACKAGE_VERSION}")
    set(archive "${KESTREL_PACKAGE_DIR}/${CPACK_PACKAGE_FILE_NAME}.tar.gz")
    if(NOT EXISTS "${archive}")
      message(FATAL_ERROR "no release archive ${archive} (from ${config})")
    endif()
    list(APPEND entries "${CPACK_KESTREL_KREW_OS};${CPACK_KESTREL_KREW_ARCH};${archive}")
  endforeach()
  set(CPACK_PACKAGE_DIRECTORY "${KESTREL_PACKAGE_DIR}")
else()
  foreach(file IN LISTS CPACK_PACKAGE_FILES)
    if(file MATCHES "\\.tar\\.gz$")
      set(entries "${CPACK_KESTREL_KREW_OS};${CPACK_KESTREL_KREW_ARCH};${file}")
    endif()
  endforeach()
endif()
if(NOT entries)
  return()
endif()

# A YAML double-quoted scalar of VALUE (only \ and " need escaping in ours; a line break
# has no place in any of them).
function(yaml_quote out value)
  if(value MATCHES "[\n\r]")
    message(FATAL_ERROR "a line break in a one-line manifest field: ${value}")
  endif()
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# A file:// URL of an absolute path, every byte outside the unreserved set and "/"
# percent-encoded.
function(file_url out path)
  set(url "file://")
  string(LENGTH "${path}" len)
  math(EXPR last "${len} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${path}" ${i} 1 c)
    if(c MATCHES "^[A-Za-z0-9/._~-]$")
      string(APPEND url "${c}")
    else()
      string(HEX "${c}" hex)
      string(TOUPPER "${hex}" hex)
      string(APPEND url "%${hex}")
    endif()
  endforeach()
  set(${out} "${url}" PARENT_SCOPE)
endfunction()

set(KREW_VERSION "v${CPACK_PACKAGE_VERSION}")
if(CPACK_KESTREL_RELEASE_URL)
  if(NOT CPACK_KESTREL_RELEASE_URL MATCHES "^(https|file)://[^ \t\n]+$")
    message(FATAL_ERROR "KESTREL_RELEASE_URL must be an https:// or file:// URL: ${CPACK_KESTREL_RELEASE_URL}")
  endif()
  string(REPLACE "{version}" "${KREW_VERSION}" release_base "${CPACK_KESTREL_RELEASE_URL}")
  string(REGEX REPLACE "/+$" "" release_base "${release_base}")
endif()

file(READ "${CMAKE_CURRENT_LIST_DIR}/platform.yaml.in" platform_template)
string(REGEX REPLACE "^(#[^\n]*\n)+" "" platform_template "${platform_template}")
set(KREW_PLATFORMS "")
set(remaining ${entries})
while(remaining)  # three items an entry: the entries' lists are flattened into one
  list(POP_FRONT remaining KREW_OS KREW_ARCH archive)
  file(SHA256 "${archive}" KREW_SHA256)  # lower-case hex, as krew requires
  get_filename_component(archive_name "${archive}" NAME)
  if(CPACK_KESTREL_RELEASE_URL)
    set(uri "${release_base}/${archive_name}")
  else()
    # The list names the archive in cpack's staging directory; it is published here.
    file_url(uri "${CPACK_PACKAGE_DIRECTORY}/${archive_name}")
  endif()
  yaml_quote(KREW_URI_YAML "${uri}")
  string(CONFIGURE "${platform_template}" platform @ONLY)
  string(APPEND KREW_PLATFORMS "${platform}")
endwhile()
string(REGEX REPLACE "\n$" "" KREW_PLATFORMS "${KREW_PLATFORMS}")

yaml_quote(KREW_VERSION_YAML "${KREW_VERSION}")
yaml_quote(KREW_HOMEPAGE_YAML "${CPACK_PACKAGE_HOMEPAGE_URL}")
yaml_quote(KREW_SHORT_DESCRIPTION_YAML "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
# The block scalar's lines, indented under "description: |".
string(REGEX REPLACE "\n$" "" description "${CPACK_PACKAGE_DESCRIPTION}")
string(REPLACE "\n" "\n    " KREW_DESCRIPTION_BLOCK "    ${description}")

set(manifest "${CPACK_PACKAGE_DIRECTORY}/plugins/kestrel.yaml")
configure_file("${CPACK_KESTREL_MANIFEST_TEMPLATE}" "${manifest}" @ONLY)
message(STATUS "krew manifest: ${manifest}")
