file(REMOVE_RECURSE
  "libtalvex.a"
)
