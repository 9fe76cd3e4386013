# ravlo-bridge's fuzz targets: NAME_fuzzer.cpp builds NAME-fuzzer, whose
# seeds are corpus/NAME/. Both this project and tests/fuzz read the list.
set(RAVLO_BRIDGE_FUZZERS
  manifest
  policy
  firefox_policy
  presence
  decode_url
  decode_notification
  host_reply
  command_line
)
