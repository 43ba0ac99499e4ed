# CPack post-build script: krew's plugin manifest (plugins/kestrel.yaml in the package
# directory) for the release archive cpack has just made, with that archive's SHA-256.
# Runs after each generator; only the archive generator's run writes the manifest.

set(archive "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "\\.tar\\.gz$")
    set(archive "${file}")
  endif()
endforeach()
if(NOT archive)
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

file(SHA256 "${archive}" KREW_SHA256)  # lower-case hex, as krew requires
get_filename_component(archive_name "${archive}" NAME)
set(KREW_VERSION "v${CPACK_PACKAGE_VERSION}")
if(CPACK_KESTREL_RELEASE_URL)
  if(NOT CPACK_KESTREL_RELEASE_URL MATCHES "^(https|file)://[^ \t\n]+$")
    message(FATAL_ERROR "KESTREL_RELEASE_URL must be an https:// or file:// URL: ${CPACK_KESTREL_RELEASE_URL}")
  endif()
  string(REPLACE "{version}" "${KREW_VERSION}" base "${CPACK_KESTREL_RELEASE_URL}")
  string(REGEX REPLACE "/+$" "" base "${base}")
  set(uri "${base}/${archive_name}")
else()
  # The list names the archive in cpack's staging directory; it is published here.
  file_url(uri "${CPACK_PACKAGE_DIRECTORY}/${archive_name}")
endif()

set(KREW_OS "${CPACK_KESTREL_KREW_OS}")
set(KREW_ARCH "${CPACK_KESTREL_KREW_ARCH}")
yaml_quote(KREW_VERSION_YAML "${KREW_VERSION}")
yaml_quote(KREW_HOMEPAGE_YAML "${CPACK_PACKAGE_HOMEPAGE_URL}")
yaml_quote(KREW_SHORT_DESCRIPTION_YAML "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}")
yaml_quote(KREW_URI_YAML "${uri}")
# The block scalar's lines, indented under "description: |".
string(REGEX REPLACE "\n$" "" description "${CPACK_PACKAGE_DESCRIPTION}")
string(REPLACE "\n" "\n    " KREW_DESCRIPTION_BLOCK "    ${description}")

set(manifest "${CPACK_PACKAGE_DIRECTORY}/plugins/kestrel.yaml")
configure_file("${CPACK_KESTREL_MANIFEST_TEMPLATE}" "${manifest}" @ONLY)
message(STATUS "krew manifest: ${manifest}")
