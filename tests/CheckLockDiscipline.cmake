cmake_minimum_required(VERSION 3.25)
# The thread-safety analysis must reject a library that breaks its own lock
# discipline. Each case removes the scoped lock from one operation of a copy of
# the source and compiles that copy with the command that compiles the
# library's own source (from compile_commands.json: compiler, target, sysroot,
# C++ library and every flag of whatever toolchain file the build uses): the
# build must fail with the analysis' diagnostic, while the unchanged source
# compiles.
# Usage: cmake -DCOMPILE_COMMANDS=.../compile_commands.json -DSOURCE_DIR=... -DWORK_DIR=...
#              -P CheckLockDiscipline.cmake

# case: file|operation|the lock statement (without its semicolon)|the diagnostic
set(cases
  "platform/Utils/SyncManager.cpp|SyncManager::getPromise(|std::lock_guard<std::mutex> lock(m_mutex)|reading variable 'm_nodeMap' requires holding mutex 'm_mutex'"
  "platform/Utils/SyncManager.cpp|SyncManager::getFuture(|std::lock_guard<std::mutex> lock(m_mutex)|reading variable 'm_nodeMap' requires holding mutex 'm_mutex'"
  "platform/Utils/SyncManager.cpp|SyncManager::destoryNode(|std::lock_guard<std::mutex> lock(m_mutex)|reading variable 'm_nodeMap' requires holding mutex 'm_mutex'"
  "platform/Utils/SyncManager.cpp|SyncManager::destoryAll(|std::lock_guard<std::mutex> lock(m_mutex)|calling function 'showLocked' requires holding mutex 'm_mutex'"
  "platform/Utils/SyncManager.cpp|SyncManager::dump(|std::lock_guard<std::mutex> lock(m_mutex)|calling function 'showLocked' requires holding mutex 'm_mutex'"
  "platform/monitor/DfxMonitorAgency.cpp|DfxMonitorAgency::GetEventAgency(|std::lock_guard<std::mutex> lock(internal::g_agencyMutex)|reading variable 'm_eventAgency' requires holding mutex 'g_agencyMutex'")

file(READ ${COMPILE_COMMANDS} commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")

# The library's compile command for `file`, less its output and dependency
# file, as a list; and the directory it runs in.
function(library_command file command_out directory_out)
  foreach(i RANGE ${last})
    string(JSON entry_file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    string(FIND "${command}" "CMakeFiles/kelo.dir/" of_the_library)
    if(NOT entry_file STREQUAL "${SOURCE_DIR}/${file}" OR of_the_library LESS 0)
      continue()
    endif()
    string(JSON directory GET "${commands}" ${i} directory)
    separate_arguments(words UNIX_COMMAND "${command}")
    set(kept "")
    set(skip_next FALSE)
    foreach(word IN LISTS words)
      if(skip_next)
        set(skip_next FALSE)
      elseif(word MATCHES "^-(o|MT|MF)$")
        set(skip_next TRUE)
      elseif(NOT word MATCHES "^-(c|MD)$" AND NOT word STREQUAL "${SOURCE_DIR}/${file}")
        list(APPEND kept "${word}")
      endif()
    endforeach()
    set(${command_out} "${kept}" PARENT_SCOPE)
    set(${directory_out} "${directory}" PARENT_SCOPE)
    return()
  endforeach()
  message(FATAL_ERROR "no compile command for ${file} of libkelo in ${COMPILE_COMMANDS}")
endfunction()

function(compile file source result output)
  library_command(${file} command directory)
  execute_process(COMMAND ${command} -fsyntax-only ${source} WORKING_DIRECTORY ${directory}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

set(failures "")
set(compiled_unchanged "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 operation)
  list(GET parts 2 lock)
  list(GET parts 3 diagnostic)

  # Each unchanged source once, however many of its operations are seeded.
  if(NOT file IN_LIST compiled_unchanged)
    compile(${file} ${SOURCE_DIR}/${file} rc out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${file} does not compile with the analysis:\n${out}")
    endif()
    list(APPEND compiled_unchanged ${file})
  endif()

  file(READ ${SOURCE_DIR}/${file} text)
  string(FIND "${text}" "${operation}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${operation} not found in ${file}")
  endif()
  string(SUBSTRING "${text}" 0 ${at} head)
  string(SUBSTRING "${text}" ${at} -1 tail)
  string(FIND "${tail}" "${lock}" lock_at)
  if(lock_at LESS 0)
    message(FATAL_ERROR "no '${lock}' in ${operation} of ${file}")
  endif()
  string(SUBSTRING "${tail}" 0 ${lock_at} before)
  string(LENGTH "${lock}" lock_length)
  math(EXPR after_at "${lock_at} + ${lock_length} + 1")  # and its semicolon
  string(SUBSTRING "${tail}" ${after_at} -1 after)
  set(mutant ${WORK_DIR}/unlocked-${operation}.cpp)
  string(REGEX REPLACE "[:(]" "" mutant "${mutant}")
  file(WRITE ${mutant} "${head}${before}${after}")

  compile(${file} ${mutant} rc out)
  string(FIND "${out}" "${diagnostic}" found)
  if(rc EQUAL 0 OR found LESS 0)
    string(APPEND failures "${operation} without its lock was not rejected with \"${diagnostic}\":\n${out}\n")
  else()
    message(STATUS "${operation} without its lock: rejected (${diagnostic})")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
