# Read by cpack once for each generator: which install components go into its package.
#   TGZ  the krew archive: the program, LICENSE and README.md at the root
#   DEB  everything `cmake --install` installs, except LICENSE (the copyright file carries
#        the license), plus the copyright file, the changelog and
#        the lintian overrides
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL krew)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  list(REMOVE_ITEM CPACK_COMPONENTS_ALL krew license)
endif()
