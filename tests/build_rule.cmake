# What the instance rule does in a build, run as cmake -P with
#   CASE          regenerates | stops
#   WORK          a scratch directory
#   SOURCE_DIR    the project's source tree
#   GENERATOR, MAKE_PROGRAM, C_COMPILER, CXX_COMPILER   as the outer build has them

file(REMOVE_RECURSE ${WORK})
file(COPY ${SOURCE_DIR}/generator/ DESTINATION ${WORK}/generator)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  message(STATUS "${what}: status ${status}\n${out}")
endfunction()

run_step(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/build_rule -B ${WORK}/build -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DGENERATOR_SOURCE=${WORK}/generator -DINSTANCE_RULE=${SOURCE_DIR}/benchmark/instance.cmake)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the scratch project does not configure")
endif()
set(build ${CMAKE_COMMAND} --build ${WORK}/build --target)
set(source ${WORK}/build/small-source/tamsel.c)

if(CASE STREQUAL "regenerates")
  run_step("first build" ${build} small)
  file(SIZE ${source} bytes)
  if(NOT status EQUAL 0 OR NOT bytes EQUAL 98)
    message(FATAL_ERROR "the first build did not leave the 98-byte source of unroll count 4")
  endif()
  run_step("build again" ${build} small)
  if(out MATCHES "Generating the source of small")
    message(FATAL_ERROR "an unchanged generator wrote the source again")
  endif()
  file(APPEND ${WORK}/generator/tamsel1.cpp "// changed\n")
  run_step("build after a change to the generator" ${build} small)
  if(NOT status EQUAL 0 OR NOT out MATCHES "Generating the source of small")
    message(FATAL_ERROR "a changed generator did not write the source again")
  endif()
elseif(CASE STREQUAL "stops")
  run_step("build with a refused count" ${build} refused)
  if(status EQUAL 0 OR NOT out MATCHES "purlwind: bad unroll count '0'")
    message(FATAL_ERROR "the build succeeded, or failed without the generator's message")
  endif()
  if(out MATCHES "Building C object" OR EXISTS ${WORK}/build/refused)
    message(FATAL_ERROR "the build went on past the refusal")
  endif()
else()
  message(FATAL_ERROR "CASE is regenerates or stops")
endif()
