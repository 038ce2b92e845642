# Writes a help2man include file that adds every subcommand's --help to
# hollowstave's man page.
# hollowstave's man page, then the hand-written sections of SECTIONS (files,
# environment, exit status, see also) that no --help holds.
#   cmake -DPROGRAM=path/to/hollowstave -DSECTIONS=hollowstave.h2m -DOUTPUT=file.h2m
#         -P man_subcommands.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REPLACE "\n" ";" lines "${usage}")
set(text "[COMMANDS]\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^  ([a-z]+) ")
    set(command ${CMAKE_MATCH_1})
    execute_process(COMMAND ${PROGRAM} ${command} --help
                    OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      # roff: a backslash is written \e, a line must not start with . or '.
      string(REPLACE "\\" "\\e" help "${help}")
      string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
      string(APPEND text ".SS ${command}\n.nf\n${help}.fi\n")
    endif()
  endif()
endforeach()
file(READ ${SECTIONS} sections)
file(WRITE ${OUTPUT} "${text}${sections}")
