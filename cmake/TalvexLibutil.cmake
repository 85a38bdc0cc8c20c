# talvex::libutil: the C library's terminal utilities (openpty and friends).
# glibc before 2.34 keeps them in libutil and later versions leave a stub of
# that name; where there is no libutil at all (musl) they are in libc itself.
# Included by the build and by the installed package configuration, so that
# a consumer finds the library on its own system.
if(NOT TARGET talvex::libutil)
  find_library(TALVEX_LIBUTIL NAMES util)
  mark_as_advanced(TALVEX_LIBUTIL)
  add_library(talvex::libutil INTERFACE IMPORTED)
  if(TALVEX_LIBUTIL)
    set_target_properties(talvex::libutil PROPERTIES INTERFACE_LINK_LIBRARIES "${TALVEX_LIBUTIL}")
  endif()
endif()
