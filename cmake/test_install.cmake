# The test of `make install`: installs the build into a fresh prefix, builds the example against it once
# through find_package(KorvidDB) and once through pkg-config, and runs both.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P test_install.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(_prefix ${WORK_DIR}/prefix)

function(kr_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        string(JOIN " " _cmd ${ARGN})
        message(FATAL_ERROR "${_cmd}: ${_rc}\n${_out}\n${_err}")
    endif()
    set(_kr_out "${_out}" PARENT_SCOPE)
endfunction()

kr_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${_prefix})
foreach(_header engine/server/server_engine.h engine/foundation/errors.h platform/variant.h)
    if(NOT EXISTS ${_prefix}/include/korviddb/${_header})
        message(FATAL_ERROR "not installed: include/korviddb/${_header}")
    endif()
endforeach()
file(GLOB_RECURSE _test_headers ${_prefix}/include/*_test_support.h)
if(_test_headers)
    message(FATAL_ERROR "test headers installed: ${_test_headers}")
endif()

# find_package(KorvidDB)
kr_run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/cmake-build -G Ninja
       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH=${_prefix})
kr_run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
kr_run(${WORK_DIR}/cmake-build/embedded_engine ${WORK_DIR}/data-cmake)
message(STATUS "find_package build:\n${_kr_out}")

# pkg-config
file(GLOB_RECURSE _pc ${_prefix}/korviddb.pc)
get_filename_component(_pc_dir "${_pc}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${_pc_dir})
kr_run(pkg-config --cflags --libs korviddb)
string(STRIP "${_kr_out}" _flags)
separate_arguments(_flags UNIX_COMMAND "${_flags}")
kr_run(c++ -o ${WORK_DIR}/embedded_engine_pc ${SOURCE_DIR}/examples/embedded_engine.cpp ${_flags})
kr_run(${WORK_DIR}/embedded_engine_pc ${WORK_DIR}/data-pc)
message(STATUS "pkg-config build:\n${_kr_out}")
