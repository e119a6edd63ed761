# cmake -DSOURCE=... -DBINARY=... -P bench_configure.cmake
# Configures the tree with the benchmarks on and the tests off, as the README
# builds them, and checks that the encoder's and the search benchmarks and the
# model writer the encoder's benchmark script runs are among the targets.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DVORLAN_BUILD_TESTS=OFF -DVORLAN_BUILD_BENCH=ON
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring with -DVORLAN_BUILD_BENCH=ON and the tests off failed:\n${err}")
endif()
execute_process(COMMAND ninja -C ${BINARY} -t targets all OUTPUT_VARIABLE targets RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja could not list the targets of ${BINARY}")
endif()
foreach(t bench_embeddings bench_zoekt_queries write_tiny_model)
  if(NOT targets MATCHES "bin/${t}:")
    message(FATAL_ERROR "the benchmark build has no target ${t}")
  endif()
endforeach()
file(REMOVE_RECURSE ${BINARY})
