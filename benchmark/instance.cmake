# add_benchmark_instance(<name> <unroll-count>)
# Runs purlwind with the count in a working directory of the instance's own,
# so instances build side by side, and compiles the "tamsel.c" it leaves into
# the program <name>, unoptimised, against the C library alone.
function(add_benchmark_instance name unroll)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-source)
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(
    OUTPUT ${dir}/tamsel.c
    COMMAND purlwind ${unroll}
    DEPENDS purlwind # so a changed generator writes the source again
    WORKING_DIRECTORY ${dir}
    COMMENT "Generating the source of ${name}, unroll count ${unroll}"
    VERBATIM)
  add_executable(${name} ${dir}/tamsel.c)
  # After every build-type and user flag on the command line, so nothing
  # turns optimisation or debugging information back on. C99 makes the
  # main that ends at its closing brace return 0.
  target_compile_options(${name} PRIVATE -O0 -g0)
  set_target_properties(${name} PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
endfunction()
