# `make install` (cmake --install): the embedded engine's libraries, their headers under
# include/korviddb (included as "engine/server/server_engine.h" and so on), the CMake package KorvidDB
# (find_package(KorvidDB) gives KorvidDB::engine, which brings every library and system library it
# needs in link order) and the pkg-config file korviddb.pc.

# The libraries of the embedded engine, lowest first.
set(KR_INSTALLED_LIBRARIES kr_platform kr_foundation kr_dictionary kr_storage kr_server)
set(KR_INSTALLED_HEADER_FOLDERS platform engine/foundation engine/dictionary engine/storage engine/server)

# The one target a program links with.
add_library(kr_engine INTERFACE)
target_link_libraries(kr_engine INTERFACE kr_server)
set_target_properties(kr_engine PROPERTIES EXPORT_NAME engine)
add_library(KorvidDB::engine ALIAS kr_engine)
# The engine's headers use 16-byte compare-and-exchange and C++20.
target_compile_features(kr_platform PUBLIC cxx_std_20)
target_compile_options(kr_platform INTERFACE $<INSTALL_INTERFACE:-mcx16>)

install(TARGETS ${KR_INSTALLED_LIBRARIES} kr_engine EXPORT KorvidDBTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(_folder IN LISTS KR_INSTALLED_HEADER_FOLDERS)
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_folder}/
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korviddb/${_folder}
            FILES_MATCHING PATTERN "*.h" PATTERN "*.inc" PATTERN "*_test_support.h" EXCLUDE)
endforeach()

include(CMakePackageConfigHelpers)
set(_kr_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KorvidDB)
install(EXPORT KorvidDBTargets NAMESPACE KorvidDB:: DESTINATION ${_kr_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/KorvidDBConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/KorvidDBConfig.cmake INSTALL_DESTINATION ${_kr_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KorvidDBConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KorvidDBConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KorvidDBConfigVersion.cmake
        DESTINATION ${_kr_cmake_dir})

# pkg-config: the libraries highest first, then what they need of the system.
set(_kr_pc_libs "")
foreach(_lib IN LISTS KR_INSTALLED_LIBRARIES)
    string(REGEX REPLACE "^kr_" "" _short ${_lib})
    set(_kr_pc_libs "-lkr_${_short} ${_kr_pc_libs}")
endforeach()
# Paths relative to the file itself, so that the installed tree may move (or be installed with --prefix).
file(RELATIVE_PATH _kr_pc_include /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p/${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/korviddb.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korviddb.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korviddb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
