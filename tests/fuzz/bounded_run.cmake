# One bounded fuzz run, for ctest:
#   cmake -DFUZZER=... -DSEEDS=... -DWORK=... -DDICT=... -DRUNS=... -P bounded_run.cmake
# The seeds are copied first, so the run never writes into the source tree
# and every run starts from the same corpus. Crashing inputs land in WORK/.
if(NOT DEFINED MAX_LEN)
  set(MAX_LEN 4096)
endif()
foreach(var FUZZER SEEDS WORK DICT RUNS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "bounded_run.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)

execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -seed=1 -max_len=${MAX_LEN} -timeout=10 -rss_limit_mb=2048 -detect_leaks=1
          -dict=${DICT} -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(GLOB artifacts ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "fuzzing failed (${result}); inputs kept: ${artifacts}")
endif()
