# Writes OUT: the program in IN without the two calls that take and release
# the lock in the worker's loop, and nothing else changed. Run as
# cmake -DIN=main.cpp -DOUT=... -P unguarded.cmake; fails when those calls
# are not where they are expected.
file(READ "${IN}" text)

string(FIND "${text}" "void run() override" at)
if(at EQUAL -1)
    message(FATAL_ERROR "${IN}: no worker's run() to take the lock out of")
endif()

# cut_line(CALL): removes the line, after the worker's run(), that holds
# nothing but CALL.
macro(cut_line call)
    string(SUBSTRING "${text}" ${at} -1 tail)
    string(FIND "${tail}" "${call}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "${IN}: no ${call} in the worker's run()")
    endif()
    math(EXPR found "${at} + ${found}")
    string(SUBSTRING "${text}" 0 ${found} before)
    string(FIND "${before}" "\n" line_start REVERSE)
    math(EXPR line_start "${line_start} + 1")
    string(SUBSTRING "${text}" ${line_start} -1 rest)
    string(FIND "${rest}" "\n" line_length)
    string(SUBSTRING "${rest}" 0 ${line_length} line)
    string(STRIP "${line}" stripped)
    if(NOT stripped STREQUAL "${call}")
        message(FATAL_ERROR "${IN}: ${call} shares its line with more: '${line}'")
    endif()
    string(SUBSTRING "${text}" 0 ${line_start} head)
    math(EXPR line_length "${line_length} + 1")
    string(SUBSTRING "${rest}" ${line_length} -1 rest)
    set(text "${head}${rest}")
endmacro()

cut_line("mutex.lock();")
cut_line("mutex.unlock();")
file(WRITE "${OUT}" "${text}")
