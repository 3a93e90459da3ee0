# Makes the library's own copy of libdeflate: the archive's objects linked into one, each
# name it defines given the prefix plait_. libdeflate's memory allocator is process-wide,
# so only a copy of its own lets the library send libdeflate's memory to its heap without
# touching any other user of libdeflate in the same process.
# Run as cmake -DCC=... -DFLAGS=... -DNM=... -DOBJCOPY=... -DARCHIVE=... -DOUT=... -P
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(joined ${OUT}.joined.o)
execute_process(COMMAND ${CC} ${flags} -r -nostdlib -Wl,--whole-archive ${ARCHIVE}
                        -Wl,--no-whole-archive -o ${joined}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${NM} -g --defined-only ${joined} OUTPUT_VARIABLE defined
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^ \n]+\n" lines "${defined}")
set(renames "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" name)
  if(name MATCHES "^libdeflate_")
    string(APPEND renames "${name} plait_${name}\n")
  endif()
endforeach()
if(renames STREQUAL "")
  message(FATAL_ERROR "no libdeflate names in ${ARCHIVE}")
endif()
file(WRITE ${OUT}.renames "${renames}")
execute_process(COMMAND ${OBJCOPY} --redefine-syms=${OUT}.renames ${joined} ${OUT}
                COMMAND_ERROR_IS_FATAL ANY)
