file(REMOVE_RECURSE
  "libtalvex_fakes.a"
)
