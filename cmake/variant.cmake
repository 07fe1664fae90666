# Writes OUT: main.cpp (IN) changed as the variant VARIANT asks, each a
# departure on purpose with one idea, and nothing else changed. Run as
# cmake -DIN=main.cpp -DOUT=... -DVARIANT=torn -P variant.cmake; fails,
# saying what it looked for, when main.cpp is not as expected. The
# variants are the rows of variants.json, beside this script: each names
# the macro below that makes it (its "edit"), and says what it changes.
file(READ "${IN}" text)

# find_line(MARK CALL): the first line after MARK whose text is CALL,
# alone or before a comment: sets start and stop (past its newline) and
# indent, the blanks before it.
function(find_line mark call)
    string(FIND "${text}" "${mark}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${IN}: no '${mark}': not the main.cpp the variants are made from")
    endif()
    string(SUBSTRING "${text}" ${at} -1 tail)
    string(FIND "${tail}" "${call}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "${IN}: no '${call}' after '${mark}'")
    endif()
    math(EXPR found "${at} + ${found}")
    string(SUBSTRING "${text}" 0 ${found} before)
    string(FIND "${before}" "\n" line_start REVERSE)
    math(EXPR line_start "${line_start} + 1")
    string(SUBSTRING "${text}" ${line_start} -1 rest)
    string(FIND "${rest}" "\n" length)
    string(SUBSTRING "${rest}" 0 ${length} line)
    string(STRIP "${line}" stripped)
    string(FIND "${line}" "${call}" blanks)
    string(SUBSTRING "${line}" 0 ${blanks} blank)
    string(STRIP "${blank}" ahead)
    string(REGEX REPLACE " *//.*$" "" code "${stripped}")
    if(NOT ahead STREQUAL "" OR NOT code STREQUAL "${call}")
        message(FATAL_ERROR "${IN}: '${call}' shares its line with more: '${line}'")
    endif()
    math(EXPR line_stop "${line_start} + ${length} + 1")
    set(start ${line_start} PARENT_SCOPE)
    set(stop ${line_stop} PARENT_SCOPE)
    set(indent "${blank}" PARENT_SCOPE)
endfunction()

# splice(START STOP NEW): text with [START, STOP) replaced by NEW.
function(splice from to new)
    string(SUBSTRING "${text}" 0 ${from} head)
    string(SUBSTRING "${text}" ${to} -1 tail)
    set(text "${head}${new}${tail}" PARENT_SCOPE)
endfunction()

# lines(NEW): the lines of NEW, each indented as the line found, ending
# in a newline.
function(lines new)
    string(REPLACE "\n" "\n${indent}" out "${new}")
    set(lines "${indent}${out}\n" PARENT_SCOPE)
endfunction()

set(LOOP "void run() override")
set(LOCK "mutex.lock();")
set(UNLOCK "mutex.unlock();")
set(REST "QThread::sleep(static_cast<unsigned long>(rest));")

# The rest: every line after the loop lets go of the lock, up to its sleep.
function(rest_block)
    find_line("${LOOP}" "${UNLOCK}")
    set(from ${stop})
    find_line("${LOOP}" "${REST}")
    string(SUBSTRING "${text}" ${from} -1 tail)
    math(EXPR length "${stop} - ${from}")
    string(SUBSTRING "${tail}" 0 ${length} block)
    set(block_start ${from} PARENT_SCOPE)
    set(block_stop ${stop} PARENT_SCOPE)
    set(block "${block}" PARENT_SCOPE)
endfunction()

# The edits, one macro each (a macro, so that what it splices is the
# script's text): variants.json names each by its row's "edit".
macro(edit_unguarded)
    find_line("${LOOP}" "${LOCK}")
    splice(${start} ${stop} "")
    find_line("${LOOP}" "${UNLOCK}")
    splice(${start} ${stop} "")
endmacro()

macro(edit_torn)
    find_line("${LOOP}" "${UNLOCK}")
    splice(${start} ${stop} "")
    find_line("void Reportar(" [[std::cout << "Thread " << pNumThread << " En Region Critica " << std::endl;]])
    lines([[mutex.unlock(); // let go before the report is done]])
    splice(${stop} ${stop} "${lines}")
endmacro()

macro(edit_deadlock)
    find_line("${LOOP}" "${UNLOCK}")
    lines([[second.unlock();
first.unlock();]])
    splice(${start} ${stop} "${lines}")
    find_line("${LOOP}" "${LOCK}")
    lines([[// mutex, then other; from its third visit on, worker 3 the other way round.
const bool reversed = mNumero == 3 && ++visits > 2;
QMutex &first = reversed ? other : mutex;
QMutex &second = reversed ? mutex : other;
first.lock();
second.lock();]])
    splice(${start} ${stop} "${lines}")
    find_line("${LOOP}" "for (;;) {")
    lines([[int visits = 0;]])
    splice(${start} ${start} "${lines}")
    find_line("int main(" "${LOCK}")
    lines([[// Deadlocked workers hold the locks for good, nobody mid-report:
// take both as a worker does, but give up after three seconds.
for (int ms = 0; ms < 3000; ++ms) {
    if (mutex.tryLock()) {
        if (other.tryLock())
            break;
        mutex.unlock();
    }
    QThread::msleep(1);
}]])
    splice(${start} ${stop} "${lines}")
    find_line("int VariableCritica" "int VariableCritica = 0;")
    lines([[QMutex other; // a second lock, taken with the first]])
    splice(${start} ${start} "${lines}")
endmacro()

macro(edit_starving)
    rest_block()
    splice(${block_start} ${block_stop} "")
    find_line("${LOOP}" "${LOCK}")
    lines([[while (!mutex.tryLock()) // polls, never waiting in line
    QThread::msleep(1);]])
    splice(${start} ${stop} "${lines}")
endmacro()

macro(edit_no_rest)
    rest_block()
    splice(${block_start} ${block_stop} "")
endmacro()

macro(edit_rest_inside)
    rest_block()
    splice(${block_start} ${block_stop} "")
    find_line("${LOOP}" "${UNLOCK}")
    splice(${start} ${start} "${block}")
endmacro()

# The row of VARIANT, and the edit it names.
file(READ "${CMAKE_CURRENT_LIST_DIR}/variants.json" table)
string(JSON count LENGTH "${table}" variants)
math(EXPR last "${count} - 1")
set(keys)
set(edit)
foreach(n RANGE ${last})
    string(JSON key GET "${table}" variants ${n} key)
    list(APPEND keys "${key}")
    if(key STREQUAL VARIANT)
        string(JSON edit GET "${table}" variants ${n} edit)
    endif()
endforeach()
if(NOT edit)
    list(POP_BACK keys final)
    list(JOIN keys ", " keys)
    message(FATAL_ERROR "no variant '${VARIANT}': ${keys} or ${final}")
endif()
if(NOT COMMAND "${edit}")
    message(FATAL_ERROR "variants.json: the variant '${VARIANT}' names the edit ${edit}, which variant.cmake lacks")
endif()
cmake_language(CALL "${edit}")
# Written only when it changed: the build configures again whenever
# main.cpp does, and an unchanged variant need not be compiled again.
if(EXISTS "${OUT}")
    file(READ "${OUT}" before)
    if(before STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${text}")
