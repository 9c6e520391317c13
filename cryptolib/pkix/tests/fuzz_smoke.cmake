# Short smoke of the PKIX fuzz entry points on their seed corpora, without
# libFuzzer, under the normal (gcc, ASan+UBSan) build.
foreach(_what certificate extension_values attribute_sets)
  orvo_fuzz_smoke(${_what} cryptolib_pkix)
endforeach()
foreach(_what crl policies_qc private_key_containers)
  orvo_fuzz_smoke(${_what} cryptolib_pkix)
endforeach()
