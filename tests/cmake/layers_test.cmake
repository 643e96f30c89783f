cmake_minimum_required(VERSION 3.25)
# Configures small projects with the build's own library helper: one that keeps the layer rules
# (it must configure), then one per case below, each the same project with one file added or
# replaced that breaks a rule (it must fail and name the offence).
# cmake -DHELPERS=<cmake/Helpers.cmake> -DWORK=<scratch dir> -P layers_test.cmake
file(REMOVE_RECURSE ${WORK})

# The layered project: base/low, engine/eng with the engine's facade engine/quarn/quarn.h,
# system/sys with an internal.h, install/ins and app/top.
function(make_fixture dir)
  file(WRITE ${dir}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(layers_fixture LANGUAGES CXX)
include(${HELPERS})
file(GLOB_RECURSE _lists RELATIVE \${CMAKE_SOURCE_DIR} \${CMAKE_SOURCE_DIR}/src/*/CMakeLists.txt)
list(SORT _lists)
foreach(_l IN LISTS _lists)
  get_filename_component(_d \${_l} DIRECTORY)
  add_subdirectory(\${_d})
endforeach()
orlith_check_layers()
")
  foreach(lib IN ITEMS "base/low:low:" "engine/eng:eng:orlith_low" "engine/quarn:quarn:orlith_eng"
                       "system/sys:sys:orlith_low" "install/ins:ins:orlith_quarn orlith_sys"
                       "app/top:top:orlith_ins")
    string(REPLACE ":" ";" parts "${lib}")
    list(GET parts 0 d)
    list(GET parts 1 name)
    list(GET parts 2 deps)
    file(WRITE ${dir}/src/${d}/${name}.h "int ${name}();\n")
    file(WRITE ${dir}/src/${d}/${name}.cpp "#include \"${d}/${name}.h\"\nint ${name}() { return 0; }\n")
    file(WRITE ${dir}/src/${d}/CMakeLists.txt
         "orlith_add_library(orlith_${name} SOURCES ${name}.cpp DEPS ${deps})\n")
  endforeach()
  # What the rules allow: a system header whose directory shares a group's name, the facade
  # from install/, an internal.h from its package and from that package's tests, and a
  # downward include from a file that belongs to no library.
  file(WRITE ${dir}/src/base/low/socket.cpp "#include <net/if.h>\n")
  file(WRITE ${dir}/src/install/ins/apply.cpp "#include \"engine/quarn/quarn.h\"\n")
  file(WRITE ${dir}/src/system/sys/internal.h "int helper();\n")
  file(WRITE ${dir}/src/system/sys/detail/more.cpp "#include \"system/sys/internal.h\"\n")
  file(WRITE ${dir}/tests/system/sys/sys_test.cpp "#include \"system/sys/internal.h\"\n")
  file(WRITE ${dir}/src/app/loose/loose.h "#include <install/ins/ins.h>\n")
endfunction()

function(configure_fixture dir)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir}/src-tree -B ${dir}/build
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${out}${err}" PARENT_SCOPE)
endfunction()

make_fixture(${WORK}/good/src-tree)
configure_fixture(${WORK}/good)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a project that keeps the layer rules failed to configure:\n${err}")
endif()

# refused(NAME case FILE path TEXT content EXPECT regex): the layered project with `path`
# written as `content` must fail to configure with a message matching `regex`.
set(failures "")
function(refused)
  cmake_parse_arguments(C "" "NAME;FILE;TEXT;EXPECT" "" ${ARGN})
  set(dir ${WORK}/${C_NAME})
  make_fixture(${dir}/src-tree)
  file(WRITE ${dir}/src-tree/${C_FILE} "${C_TEXT}\n")
  configure_fixture(${dir})
  if(rc EQUAL 0)
    set(failures "${failures}\n  ${C_NAME}: accepted" PARENT_SCOPE)
  elseif(NOT err MATCHES "${C_EXPECT}")
    set(failures "${failures}\n  ${C_NAME}: refused without naming the offence:\n${err}" PARENT_SCOPE)
  elseif(err MATCHES "loose|socket|apply\\.cpp|more\\.cpp|sys_test")
    set(failures "${failures}\n  ${C_NAME}: a file the rules allow was refused too:\n${err}" PARENT_SCOPE)
  endif()
endfunction()

set(up "#include \"app/top/top.h\"")
refused(NAME dependency FILE src/engine/eng/CMakeLists.txt
        TEXT "orlith_add_library(orlith_eng SOURCES eng.cpp DEPS orlith_low orlith_sys)"
        EXPECT "orlith_eng \\(engine\\) uses orlith_sys \\(system\\)")
refused(NAME include FILE src/engine/eng/eng.cpp TEXT "${up}"
        EXPECT "src/engine/eng/eng.cpp \\(engine\\) includes #include \"app/top/top.h\"")
refused(NAME subfolder FILE src/engine/eng/detail/deep.h TEXT "${up}"
        EXPECT "src/engine/eng/detail/deep.h \\(engine\\) includes")
refused(NAME angle FILE src/engine/eng/eng.h TEXT "#include <app/top/top.h>"
        EXPECT "src/engine/eng/eng.h \\(engine\\) includes #include <app/top/top.h>")
refused(NAME spaced FILE src/engine/eng/eng.h TEXT "  #  include \"app/top/top.h\""
        EXPECT "src/engine/eng/eng.h \\(engine\\) includes #  include \"app/top/top.h\"")
refused(NAME no_library FILE src/base/headers/only.h TEXT "#include \"system/sys/sys.h\""
        EXPECT "src/base/headers/only.h \\(base\\) includes")
refused(NAME internal FILE src/app/top/peek.cpp TEXT "#include \"system/sys/internal.h\""
        EXPECT "src/app/top/peek.cpp includes .*, internal to src/system/sys")
refused(NAME internal_test FILE tests/app/top/top_test.cpp TEXT "#include \"system/sys/internal.h\""
        EXPECT "tests/app/top/top_test.cpp includes .*, internal to src/system/sys")
refused(NAME facade FILE src/install/ins/deep.cpp TEXT "#include \"engine/eng/eng.h\""
        EXPECT "src/install/ins/deep.cpp \\(install\\) includes .*, past the engine's facade")
refused(NAME prefix FILE src/system/bare/CMakeLists.txt
        TEXT "orlith_add_library(bare SOURCES ../sys/sys.cpp)"
        EXPECT "library bare: .* starts with orlith_")
refused(NAME not_a_group FILE src/misc/misc.h TEXT "int misc();"
        EXPECT "src/misc is not a layer group")

if(failures)
  message(FATAL_ERROR "layer rules not held:${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "layer rules: every breach refused, layered project accepted")
