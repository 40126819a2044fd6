file(REMOVE_RECURSE
  "libctlcore.a"
)
